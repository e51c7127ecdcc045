#include "platform/host/linux/desktop/sni_presenter.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "files/files.h"
#include "platform/host/linux/desktop/dbusmenu_layout.h"

namespace melvar::host::desktop {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="IconAccessibleDesc" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="XAyatanaLabel" type="s" access="read"/>
  <property name="XAyatanaLabelGuide" type="s" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
 </interface>
</node>)xml";

// The picture's sizes on offer, all of them the square layout: the usual slots and their
// doubles, and 64 for three times 22. Hosts that choose by size take the nearest (LXQt, Plasma,
// GNOME); XFCE's tray and waybar take the largest and scale it down. None of them takes a wide
// picture while squares are on offer, so none is sent: each host's full read of the item (XFCE
// reads everything again after every signal) is the squares alone, some 43 KB.
constexpr int kSquareSizes[] = {16, 22, 24, 32, 44, 48, 64};

GDBusInterfaceInfo* itemInterfaceInfo() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node != nullptr ? node->interfaces[0] : nullptr;
}

// What GDBus's worker thread knows of each presenter, by its number. Every message in or out
// wakes that thread; a call it answers itself is one wake-up, where a call the main thread
// answers is three (the worker reads it, the main thread handles it, the worker writes the
// reply). Hosts read the item's properties after every signal (XFCE's tray all of them), so the
// worker answers those reads from a copy the main thread keeps current.
// How a host reads the item once a signal told it something changed.
enum class Reading {
  NotYet,  // it has not read since a signal reached it
  Whole,   // GetAll: every property, whichever signal it was (XFCE's tray, Plasma, waybar)
  ByName,  // Get of the properties that signal names (LXQt, GNOME Shell, MATE)
};

struct Host {
  Reading reading = Reading::NotYet;
  unsigned signalsSeen = 0;  // the item's signals sent before its last read
};

struct WorkerShare {
  GVariant* properties = nullptr;  // a{sv}: every property, as the last refresh left them
  bool labelsHeld = false;         // menu rows wait for a host to read the menu
  unsigned signalsSent = 0;        // the item's signals so far
  // The connections that read the item's properties, by unique name.
  std::map<std::string, Host> hosts;
  // A refresh's further signals, which this thread sends as the first (`leader`) goes out.
  GDBusMessage* leader = nullptr;
  std::vector<GDBusMessage*> followers;
  // The calls (sender, serial) that read the menu's top rows without the rows of their
  // submenus, whose replies are on their way.
  std::vector<std::pair<std::string, guint32>> shallowReads;
};

// At most this many such calls are waited on at once (a host asks once per layout).
constexpr size_t kMaxShallowReads = 16;
// At most this many hosts are remembered; a panel that restarts comes back under a new name.
constexpr size_t kMaxHosts = 16;

// Whether `message` reads the menu's top rows and no deeper (GetLayout of the root, one level):
// Qt's importers read a submenu's rows only as it opens, after the toolkit has placed it.
bool readsTopRowsOnly(GDBusMessage* message) {
  if (g_strcmp0(g_dbus_message_get_member(message), "GetLayout") != 0) return false;
  GVariant* body = g_dbus_message_get_body(message);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(iias)"))) return false;
  gint32 parent = -1, depth = -1;
  g_variant_get(body, "(ii@as)", &parent, &depth, nullptr);
  return parent == 0 && depth == 1;
}

// The submenus a host is told to read, and the layout's revision it read them in.
struct SubmenusToRead {
  unsigned number;
  guint32 revision;
  std::vector<gint32> ids;
};

// The rows of a GetLayout reply that hold submenus.
std::optional<SubmenusToRead> submenusIn(GVariant* body, unsigned number) {
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u(ia{sv}av))"))) {
    return std::nullopt;
  }
  SubmenusToRead read{number, 0, {}};
  GVariant* children = nullptr;
  g_variant_get(body, "(u(i@a{sv}@av))", &read.revision, nullptr, nullptr, &children);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  for (GVariant* child = nullptr; g_variant_iter_next(&iter, "v", &child);) {
    if (g_variant_is_of_type(child, G_VARIANT_TYPE("(ia{sv}av)"))) {
      gint32 id = 0;
      GVariant* properties = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &properties, nullptr);
      const char* display = nullptr;
      if (g_variant_lookup(properties, "children-display", "&s", &display) &&
          g_strcmp0(display, "submenu") == 0) {
        read.ids.push_back(id);
      }
      g_variant_unref(properties);
    }
    g_variant_unref(child);
  }
  g_variant_unref(children);
  if (read.ids.empty()) return std::nullopt;
  return read;
}

std::mutex& shareLock() {
  static std::mutex lock;
  return lock;
}

// Never freed: the worker thread may still run a filter while the process ends.
std::map<unsigned, WorkerShare>& shares() {
  static auto* all = std::make_unique<std::map<unsigned, WorkerShare>>().release();
  return *all;
}

// The presenters alive, on the main thread.
std::map<unsigned, SniPresenter*>& presenters() {
  static std::map<unsigned, SniPresenter*> all;
  return all;
}

// How `sender` reads: a read that follows a signal says whether the host reads all of the item
// after any signal, or what that signal names. One that ever read by name stays so: it needs
// every signal.
void noteRead(WorkerShare& share, const char* sender, bool all) {
  if (sender == nullptr) return;
  auto found = share.hosts.find(sender);
  if (found == share.hosts.end()) {
    if (share.hosts.size() >= kMaxHosts) share.hosts.erase(share.hosts.begin());
    share.hosts[sender].signalsSeen = share.signalsSent;
    return;
  }
  Host& host = found->second;
  if (host.signalsSeen != share.signalsSent && host.reading != Reading::ByName) {
    host.reading = all ? Reading::Whole : Reading::ByName;
  }
  host.signalsSeen = share.signalsSent;
}

// On the worker thread: the answer to a Get or GetAll of the item's own interface, sent from
// there; false leaves the call to GDBus (another interface, an unknown property, nothing
// shared yet).
bool answerRead(GDBusConnection* connection, GDBusMessage* message, unsigned number) {
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (body == nullptr) return false;
  const bool all =
      g_strcmp0(member, "GetAll") == 0 && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"));
  const bool one =
      g_strcmp0(member, "Get") == 0 && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"));
  if (!all && !one) return false;
  const char* interface = nullptr;
  const char* name = nullptr;
  if (all) {
    g_variant_get(body, "(&s)", &interface);
  } else {
    g_variant_get(body, "(&s&s)", &interface, &name);
  }
  if (g_strcmp0(interface, kItemInterface) != 0) return false;
  GVariant* properties = nullptr;
  {
    const std::lock_guard<std::mutex> hold(shareLock());
    const auto found = shares().find(number);
    if (found != shares().end() && found->second.properties != nullptr) {
      properties = g_variant_ref(found->second.properties);
      noteRead(found->second, g_dbus_message_get_sender(message), all);
    }
  }
  if (properties == nullptr) return false;
  GVariant* answer = nullptr;
  if (all) {
    answer = g_variant_new("(@a{sv})", properties);
  } else if (GVariant* value = g_variant_lookup_value(properties, name, nullptr)) {
    answer = g_variant_new("(v)", value);
    g_variant_unref(value);
  }
  g_variant_unref(properties);
  if (answer == nullptr) return false;
  if ((g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_message_set_body(reply, answer);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
  } else {
    g_variant_unref(g_variant_ref_sink(answer));
  }
  return true;
}

}  // namespace

std::string oneLineLabel(std::string_view title) {
  std::string label(title);
  for (char& c : label) {
    if (c == '\n') c = ' ';
  }
  return label;
}

PanelShade panelShade(int colourScheme) {
  if (colourScheme == 1) return PanelShade::Dark;
  if (colourScheme == 2) return PanelShade::Light;
  // No preference from the desktop: the GTK theme's own dark-variant choice, read from the file
  // GTK reads, as the item does not start GTK for a panel it does not draw itself. Found by the
  // rule the meter's own files follow, and read as they are: never waiting, never a large one.
  const std::optional<std::string> folder = files::configFolder();
  if (!folder) return PanelShade::Unknown;
  const files::Contents settings = files::readRegularFile(*folder + "/gtk-3.0/settings.ini");
  GKeyFile* file = g_key_file_new();
  PanelShade shade = PanelShade::Unknown;
  if (!settings.failure &&
      g_key_file_load_from_data(file, settings.text.data(), settings.text.size(), G_KEY_FILE_NONE,
                                nullptr)) {
    GError* error = nullptr;
    const gboolean dark =
        g_key_file_get_boolean(file, "Settings", "gtk-application-prefer-dark-theme", &error);
    if (error == nullptr) {
      shade = dark ? PanelShade::Dark : PanelShade::Light;
    } else {
      g_error_free(error);
    }
    gchar* theme = g_key_file_get_string(file, "Settings", "gtk-theme-name", nullptr);
    if (theme != nullptr) {
      gchar* lower = g_ascii_strdown(theme, -1);
      if (g_str_has_suffix(lower, "-dark") || g_str_has_suffix(lower, ":dark")) {
        shade = PanelShade::Dark;
      }
      g_free(lower);
      g_free(theme);
    }
  }
  g_key_file_free(file);
  return shade;
}

SniPresenter::SniPresenter(GDBusConnection* bus, ModelCalls& calls, std::function<void()> failed)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), calls_(calls), failed_(std::move(failed)) {
  static unsigned instance = 0;
  number_ = ++instance;
  busName_ =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(number_);
  cancellable_ = g_cancellable_new();
  presenters()[number_] = this;
}

SniPresenter::~SniPresenter() {
  presenters().erase(number_);
  {
    const std::lock_guard<std::mutex> hold(shareLock());
    const auto found = shares().find(number_);
    if (found != shares().end()) {
      if (found->second.properties != nullptr) g_variant_unref(found->second.properties);
      if (found->second.leader != nullptr) g_object_unref(found->second.leader);
      for (GDBusMessage* follower : found->second.followers) g_object_unref(follower);
      shares().erase(found);
    }
  }
  g_cancellable_cancel(cancellable_);
  if (portalSignal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, portalSignal_);
  if (unregisteredSignal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, unregisteredSignal_);
  if (checkSource_ != 0) g_source_remove(checkSource_);
  if (registerSource_ != 0) g_source_remove(registerSource_);
  g_object_unref(cancellable_);
  if (pixmaps_ != nullptr) g_variant_unref(pixmaps_);
  graph_.reset();
  if (objectId_ != 0) g_dbus_connection_unregister_object(bus_, objectId_);
  if (filterId_ != 0) g_dbus_connection_remove_filter(bus_, filterId_);
  if (nameId_ != 0) g_bus_unown_name(nameId_);
  if (server_ != nullptr) g_object_unref(server_);
  if (root_ != nullptr) g_object_unref(root_);
  g_object_unref(bus_);
}

namespace {

// What one request to the menu may ask for. The menu has a dozen rows with a dozen properties;
// without a bound, one GetLayout naming 75,000 properties made a reply over the bus's limit,
// and the bus dropped the meter's connection (and with it the item).
constexpr gsize kMaxRequestedNames = 64;
constexpr gsize kMaxRequestedItems = 1024;

// Runs on GDBus's worker thread, before the menu's server sees the call: a request beyond the
// bounds is answered with an error there and goes no further.
GDBusMessage* boundMenuRequests(GDBusConnection* connection, GDBusMessage* message,
                                gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kMenuPath) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), "com.canonical.dbusmenu") != 0) {
    return message;
  }
  GVariant* body = g_dbus_message_get_body(message);
  const char* member = g_dbus_message_get_member(message);
  bool tooMuch = false;
  if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE)) {
    for (gsize i = 0; i < g_variant_n_children(body) && !tooMuch; ++i) {
      GVariant* argument = g_variant_get_child_value(body, i);
      if (g_variant_is_of_type(argument, G_VARIANT_TYPE_ARRAY)) {
        const bool names = g_variant_is_of_type(argument, G_VARIANT_TYPE_STRING_ARRAY);
        tooMuch =
            g_variant_n_children(argument) > (names ? kMaxRequestedNames : kMaxRequestedItems);
      }
      g_variant_unref(argument);
    }
  }
  if (!tooMuch) return message;
  GDBusMessage* error = g_dbus_message_new_method_error(
      message, "org.freedesktop.DBus.Error.LimitsExceeded", "%s asks for more than the menu has",
      member != nullptr ? member : "the request");
  g_dbus_connection_send_message(connection, error, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(error);
  // The refused message was read whole before it reached us: a hundred thousand entries are
  // tens of megabytes of values, whose pages go back to the system only when asked. The ask
  // must come after the last holder let go; the bus's worker holds the message until the
  // filters are done, and on a busy machine a trim at a fixed moment came before that and
  // returned nothing. So the main loop keeps our hold until it is the only one, lets go, and
  // then trims.
  g_timeout_add(
      100,
      [](gpointer held) -> gboolean {
        if (g_atomic_int_get(&G_OBJECT(held)->ref_count) > 1) return G_SOURCE_CONTINUE;
        g_object_unref(held);
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      message);
  return nullptr;
}

}  // namespace

GDBusMessage* SniPresenter::onMessage(GDBusConnection* connection, GDBusMessage* message,
                                      gboolean incoming, gpointer number) {
  if (!incoming) {
    if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      afterReply(message, GPOINTER_TO_UINT(number));
    } else if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL) {
      sendFollowers(connection, message, GPOINTER_TO_UINT(number));
    }
    return message;
  }
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* path = g_dbus_message_get_path(message);
  const char* interface = g_dbus_message_get_interface(message);
  if (g_strcmp0(path, kMenuPath) == 0 && g_strcmp0(interface, "com.canonical.dbusmenu") == 0) {
    bool held = false;
    {
      const std::lock_guard<std::mutex> hold(shareLock());
      const auto found = shares().find(GPOINTER_TO_UINT(number));
      held = found != shares().end() && found->second.labelsHeld;
    }
    // Ahead of the call: GDBus hands it to the main thread at the default priority.
    if (held) g_idle_add_full(G_PRIORITY_HIGH, &SniPresenter::onMenuRead, number, nullptr);
    if (readsTopRowsOnly(message)) {
      const std::lock_guard<std::mutex> hold(shareLock());
      auto& reads = shares()[GPOINTER_TO_UINT(number)].shallowReads;
      if (reads.size() >= kMaxShallowReads) reads.erase(reads.begin());
      const char* sender = g_dbus_message_get_sender(message);
      reads.emplace_back(sender != nullptr ? sender : "", g_dbus_message_get_serial(message));
    }
    return boundMenuRequests(connection, message, incoming, nullptr);
  }
  if (g_strcmp0(path, kItemPath) == 0 &&
      g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0 &&
      answerRead(connection, message, GPOINTER_TO_UINT(number))) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

// On the worker thread, as a reply is about to be written. A host that read only the menu's top
// rows shows a submenu before it has read that submenu's rows: Plasma's tray then places the
// submenu while it is still empty, so where the menu reaches the screen's right edge (the tray
// is at that end) the submenu does not turn left, and grows beyond the edge, out of sight. Such
// a host is told, once it has the top rows, that each submenu's rows are there to read, which
// it then reads before any submenu opens. The layout's revision is the one it has: hosts that
// read the whole menu at once see nothing new in it.
void SniPresenter::afterReply(GDBusMessage* reply, unsigned number) {
  {
    const std::lock_guard<std::mutex> hold(shareLock());
    const auto found = shares().find(number);
    if (found == shares().end() || found->second.shallowReads.empty()) return;
    auto& reads = found->second.shallowReads;
    const char* destination = g_dbus_message_get_destination(reply);
    const auto read =
        std::find(reads.begin(), reads.end(),
                  std::pair<std::string, guint32>(destination != nullptr ? destination : "",
                                                  g_dbus_message_get_reply_serial(reply)));
    if (read == reads.end()) return;
    reads.erase(read);
  }
  std::optional<SubmenusToRead> submenus = submenusIn(g_dbus_message_get_body(reply), number);
  if (!submenus) return;
  // From the main thread: the reply is on its way out, and whatever is sent now goes after it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        const auto* read = static_cast<const SubmenusToRead*>(data);
        const auto found = presenters().find(read->number);
        if (found == presenters().end()) return G_SOURCE_REMOVE;
        for (gint32 id : read->ids) {
          g_dbus_connection_emit_signal(found->second->bus_, nullptr, kMenuPath,
                                        "com.canonical.dbusmenu", "LayoutUpdated",
                                        g_variant_new("(ui)", read->revision, id), nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      std::make_unique<SubmenusToRead>(std::move(*submenus)).release(),
      +[](gpointer data) { delete static_cast<SubmenusToRead*>(data); });
}

// On the worker thread, as `message` is about to be written. GDBus hands a message from another
// thread over with a wake-up of this one, and the two then meet on its locks, once for each
// message; what is sent from here while a message is being written only joins the queue. So a
// refresh's further signals go out from here, behind its first.
void SniPresenter::sendFollowers(GDBusConnection* connection, GDBusMessage* message,
                                 unsigned number) {
  std::vector<GDBusMessage*> followers;
  {
    const std::lock_guard<std::mutex> hold(shareLock());
    const auto found = shares().find(number);
    if (found == shares().end() || found->second.leader != message) return;
    g_object_unref(found->second.leader);
    found->second.leader = nullptr;
    followers.swap(found->second.followers);
  }
  for (GDBusMessage* follower : followers) {
    g_dbus_connection_send_message(connection, follower, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(follower);
  }
}

void SniPresenter::emitTogether(const std::vector<std::pair<const char*, GVariant*>>& signals) {
  if (signals.empty()) return;
  std::vector<GDBusMessage*> messages;
  for (const auto& [signal, arguments] : signals) {
    GDBusMessage* message = g_dbus_message_new_signal(kItemPath, kItemInterface, signal);
    if (arguments != nullptr) g_dbus_message_set_body(message, arguments);
    messages.push_back(message);
  }
  std::vector<GDBusMessage*> left;
  {
    const std::lock_guard<std::mutex> hold(shareLock());
    WorkerShare& share = shares()[number_];
    share.signalsSent += static_cast<unsigned>(messages.size());
    // Those of a refresh whose first the worker never saw leave first.
    left.swap(share.followers);
    if (share.leader != nullptr) g_object_unref(share.leader);
    share.leader = nullptr;
    if (messages.size() > 1) {
      share.leader = G_DBUS_MESSAGE(g_object_ref(messages[0]));
      share.followers.assign(messages.begin() + 1, messages.end());
    }
  }
  for (GDBusMessage* message : left) {
    g_dbus_connection_send_message(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(message);
  }
  g_dbus_connection_send_message(bus_, messages[0], G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(messages[0]);
}

gboolean SniPresenter::onMenuRead(gpointer number) {
  const auto found = presenters().find(GPOINTER_TO_UINT(number));
  if (found != presenters().end()) found->second->applyHeldLabels();
  return G_SOURCE_REMOVE;
}

void SniPresenter::shareProperties() {
  GDBusInterfaceInfo* info = itemInterfaceInfo();
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (GDBusPropertyInfo** p = info->properties; p != nullptr && *p != nullptr; ++p) {
    GVariant* value = property((*p)->name);
    if (value == nullptr) continue;
    g_variant_take_ref(value);
    g_variant_builder_add(&builder, "{sv}", (*p)->name, value);
    g_variant_unref(value);
  }
  GVariant* properties = g_variant_ref_sink(g_variant_builder_end(&builder));
  GVariant* old = nullptr;
  {
    const std::lock_guard<std::mutex> hold(shareLock());
    WorkerShare& share = shares()[number_];
    old = share.properties;
    share.properties = properties;
  }
  if (old != nullptr) g_variant_unref(old);
}

void SniPresenter::setLabelsHeld(bool held) {
  if (held == labelsHeld_) return;
  labelsHeld_ = held;
  const std::lock_guard<std::mutex> hold(shareLock());
  shares()[number_].labelsHeld = held;
}

void SniPresenter::applyHeldLabels() {
  if (!labelsHeld_) return;
  for (size_t i = 0; i < rows_.size() && i < items_.size(); ++i) {
    // An item whose lines changed meanwhile gets its rows built anew at the end of this
    // wake-up, as the model goes out.
    if (const std::shared_ptr<MenuItem> item = items_[i].lock()) {
      applyDbusmenuProperties(rows_[i], *item);
    }
  }
  setLabelsHeld(false);
}

void SniPresenter::menuShown(bool shown) {
  menuShown_ = shown;
  if (shown) applyHeldLabels();
}

bool SniPresenter::start() {
  static const GDBusInterfaceVTable vtable = {
      &SniPresenter::onMethod, &SniPresenter::onProperty, nullptr, {}};
  GDBusInterfaceInfo* info = itemInterfaceInfo();
  if (info == nullptr) return false;
  objectId_ =
      g_dbus_connection_register_object(bus_, kItemPath, info, &vtable, this, nullptr, nullptr);
  if (objectId_ == 0) return false;
  filterId_ = g_dbus_connection_add_filter(bus_, &SniPresenter::onMessage,
                                           GUINT_TO_POINTER(number_), nullptr);
  server_ = dbusmenu_server_new(kMenuPath);
  nameId_ = g_bus_own_name_on_connection(bus_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
  shade_ = panelShade(colourScheme_);
  watchColourScheme();
  // A watcher that says an item left looks at its list again: it may be this one.
  unregisteredSignal_ = g_dbus_connection_signal_subscribe(
      bus_, kWatcherName, kWatcherName, "StatusNotifierItemUnregistered", "/StatusNotifierWatcher",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
          gpointer self) { static_cast<SniPresenter*>(self)->checkListedSoon(); },
      this, nullptr);
  registerOnceTheMenuAnswers(0);
  return true;
}

// The menu's server puts its object on the bus only once its own request for the bus has come
// back from a thread, some turns of the main loop after it is made; an item registered before
// then sent a panel that asked for the menu at once an "object does not exist". So the item asks
// its own menu first, and registers when the menu answers (or, should it never come, after a
// couple of seconds without it, as an item without a menu still shows the speeds).
void SniPresenter::registerOnceTheMenuAnswers(int attempt) {
  g_dbus_connection_call(
      bus_, g_dbus_connection_get_unique_name(bus_), kMenuPath, "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) g_variant_unref(reply);
        const bool gone =
            error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error != nullptr) g_error_free(error);
        if (gone) return;  // the presenter went first
        auto* self = static_cast<SniPresenter*>(data);
        if (reply != nullptr || self->menuAttempt_ >= kMenuAttempts) {
          self->registerItem();
          return;
        }
        self->registerSource_ = g_timeout_add(
            kMenuRetryMs,
            +[](gpointer presenter) -> gboolean {
              auto* p = static_cast<SniPresenter*>(presenter);
              p->registerSource_ = 0;
              p->registerOnceTheMenuAnswers(p->menuAttempt_ + 1);
              return G_SOURCE_REMOVE;
            },
            self);
      },
      this);
  menuAttempt_ = attempt;
}

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";

// The portal answers Read with the value wrapped once more than it says; either way a uint32.
int schemeOf(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  int scheme = 0;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    scheme = static_cast<int>(g_variant_get_uint32(v));
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) {
    scheme = g_variant_get_int32(v);
  }
  g_variant_unref(v);
  return scheme >= 0 && scheme <= 2 ? scheme : 0;
}

}  // namespace

void SniPresenter::watchColourScheme() {
  portalSignal_ = g_dbus_connection_signal_subscribe(
      bus_, kPortal, kPortalSettings, "SettingChanged", kPortalPath, "org.freedesktop.appearance",
      G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*,
          GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const char* space = nullptr;
        const char* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
        if (g_strcmp0(space, "org.freedesktop.appearance") == 0 &&
            g_strcmp0(key, "color-scheme") == 0) {
          static_cast<SniPresenter*>(self)->setColourScheme(schemeOf(value));
        }
        g_variant_unref(value);
      },
      this, nullptr);
  g_dbus_connection_call(
      bus_, kPortal, kPortalPath, kPortalSettings, "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          // No portal, or one without the setting: the theme's choice stays.
          g_error_free(error);
          return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        static_cast<SniPresenter*>(data)->setColourScheme(schemeOf(value));
        g_variant_unref(value);
        g_variant_unref(reply);
      },
      this);
}

void SniPresenter::setColourScheme(int scheme) {
  colourScheme_ = scheme;
  const PanelShade shade = panelShade(scheme);
  if (shade == shade_) return;
  shade_ = shade;
  if (!presented_) return;
  renderPixmaps();
  shareProperties();
  emit("NewIcon", nullptr);
}

void SniPresenter::renderPixmaps() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kSquareSizes) {
    const Pixels pixels = squareForPanel(square_, size, shade_);
    if (pixels.argb.empty()) continue;
    const std::vector<std::uint8_t> bytes = sniPixmapBytes(pixels, std::nullopt);
    g_variant_builder_add(
        &builder, "(ii@ay)", pixels.width, pixels.height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1));
  }
  // Built once a picture: every read of the property shares it.
  if (pixmaps_ != nullptr) g_variant_unref(pixmaps_);
  pixmaps_ = g_variant_ref_sink(g_variant_builder_end(&builder));
}

namespace {

// How long a watcher has to answer a registration before it is asked again. A busy panel may
// answer late or lose the call; asking again is harmless, as watchers keep one entry an item.
constexpr int kRegisterTimeoutMs = 5000;
// How soon after a registration the watcher's list is read to see that it holds the item, and
// the longest wait between such checks while it keeps leaving the item out.
constexpr guint kFirstCheckSeconds = 2;
constexpr guint kLongestCheckSeconds = 60;

}  // namespace

void SniPresenter::registerItem() {
  // By object path: the watcher takes the bus name from the call itself, so there is no name
  // whose ownership it has to follow (one watcher dropped such registrations in a race).
  g_dbus_connection_call(
      bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, kRegisterTimeoutMs,
      cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Cancelled means the presenter is gone; `data` is not to be touched then.
        if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;
        }
        auto* self = static_cast<SniPresenter*>(data);
        if (reply != nullptr) {
          g_variant_unref(reply);
          self->checkListedSoon();
          return;
        }
        const bool slow = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        g_error_free(error);
        if (slow) {
          self->registerItem();
        } else if (self->failed_) {
          self->failed_();
        }
      },
      this);
}

void SniPresenter::checkListedSoon() {
  if (checkSource_ != 0) return;
  checkSource_ = g_timeout_add_seconds(
      checkSeconds_,
      +[](gpointer self) {
        auto* presenter = static_cast<SniPresenter*>(self);
        presenter->checkSource_ = 0;
        presenter->checkListed();
        return G_SOURCE_REMOVE;
      },
      this);
}

void SniPresenter::checkListed() {
  g_dbus_connection_call(
      bus_, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kRegisterTimeoutMs, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          // Gone, or a watcher that keeps no list: nothing to compare with.
          g_error_free(error);
          return;
        }
        auto* self = static_cast<SniPresenter*>(data);
        GVariant* list = nullptr;
        g_variant_get(reply, "(v)", &list);
        const std::string unique = g_dbus_connection_get_unique_name(self->bus_);
        bool listed = false;
        if (g_variant_is_of_type(list, G_VARIANT_TYPE_STRING_ARRAY)) {
          GVariantIter iter;
          g_variant_iter_init(&iter, list);
          const char* entry = nullptr;
          while (!listed && g_variant_iter_next(&iter, "&s", &entry)) {
            // "<name>/<path>" as most watchers list an item, "<name>@<path>" as GNOME's
            // extension does, or the bare name; neither character can be part of a name.
            const std::string name =
                std::string(entry).substr(0, std::string(entry).find_first_of("/@"));
            listed = name == unique || name == self->busName_;
          }
        }
        g_variant_unref(list);
        g_variant_unref(reply);
        if (listed) {
          self->checkSeconds_ = kFirstCheckSeconds;
          return;
        }
        // Left out (dropped, or lost in the watcher's own restart): register again, and look
        // again later, less often each time it stays out.
        self->checkSeconds_ = std::min(kLongestCheckSeconds, self->checkSeconds_ * 2);
        self->registerItem();
      },
      this);
}

void SniPresenter::emit(const char* signal, GVariant* arguments) {
  {
    const std::lock_guard<std::mutex> hold(shareLock());
    ++shares()[number_].signalsSent;
  }
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, arguments,
                                nullptr);
}

bool SniPresenter::wholeReadersOnly() const {
  const std::lock_guard<std::mutex> hold(shareLock());
  const auto found = shares().find(number_);
  if (found == shares().end() || found->second.hosts.empty()) return false;
  return std::all_of(found->second.hosts.begin(), found->second.hosts.end(),
                     [](const auto& host) { return host.second.reading == Reading::Whole; });
}

void SniPresenter::present(const StatusModel& model) {
  if (!presented_ || model.layoutSerial != layoutSerial_) {
    rebuildMenu(model);
  } else {
    bool rowsKept = true;
    // While no host shows the menu, its labels (the speeds, the volumes) wait for the next
    // host that reads it: each refresh would otherwise be one more signal, and one more
    // wake-up here and in every host. Marks, enabling and hiding go out at once.
    bool held = labelsHeld_;
    for (size_t i = 0; i < model.rows.size() && i < rows_.size(); ++i) {
      rowsKept =
          applyDbusmenuProperties(rows_[i], *model.rows[i].item, menuShown_ ? nullptr : &held) &&
          rowsKept;
      // The held labels are read from the item a row shows now.
      if (i < items_.size()) items_[i] = model.rows[i].item;
    }
    // A text that gained or lost a line has rows to add or take away.
    if (!rowsKept) {
      rebuildMenu(model);
    } else {
      setLabelsHeld(held);
    }
  }
  // The signals go out together, once the worker thread has the properties they announce, in
  // one hand-over to that thread, which then answers the reads that follow.
  std::vector<std::pair<const char*, GVariant*>> signals;
  if (!presented_ || model.pictureSerial != pictureSerial_) {
    // The squares show the two values to two digits: most new titles leave them as they were,
    // and then there is no new icon to fetch.
    const SquareLines square = squareLines(model.title);
    if (!presented_ || square != square_) {
      square_ = square;
      renderPixmaps();
      signals.emplace_back("NewIcon", nullptr);
    }
  }
  // Where every host reads the whole item after any signal (XFCE's tray does so once for each
  // signal, none of them coalesced), one signal a refresh tells them all of it, and what needs
  // no new picture or name waits, as the tooltip does, for the next signal that goes out.
  const bool wholeReaders = wholeReadersOnly();
  const std::string label = oneLineLabel(model.title);
  bool newLabel = false;
  if (label != label_) {
    label_ = label;
    newLabel = true;
    if (!wholeReaders) {
      signals.emplace_back("XAyatanaNewLabel",
                           g_variant_new("(ss)", label_.c_str(), label_.c_str()));
    }
  }
  // The item's name for screen readers and the panel's list of items.
  const std::string& title =
      !model.accessibilityLabel.empty() ? model.accessibilityLabel : std::string("vostrel");
  if (title != title_) {
    title_ = title;
    signals.emplace_back("NewTitle", nullptr);
  }
  // Hosts that squeeze the picture into a square show the speeds on hover instead: the tooltip's
  // title is what the item reads out (the title as text), its body the details.
  const std::string tooltipTitle =
      oneLineLabel(!model.accessibilityValue.empty() ? model.accessibilityValue : model.title);
  const bool newTooltip = model.tooltip != tooltip_ || tooltipTitle != tooltipTitle_;
  if (newTooltip) {
    tooltip_ = model.tooltip;
    tooltipTitle_ = tooltipTitle;
    changesHeld_ = true;
  }
  if (newLabel && wholeReaders) changesHeld_ = true;
  // A host answers a new tooltip by reading the item again (XFCE's tray all of it, the pictures
  // too), and under a steady flow the tooltip's figures move at every refresh while the square's
  // two digits stay. So a new tooltip goes out with the next signal that has the host read the
  // item anyway (a new picture or name), or once it has waited its longest; a host that reads
  // the item meanwhile gets it as it is now.
  const gint64 now = g_get_monotonic_time();
  const bool readAnyway = std::any_of(signals.begin(), signals.end(), [](const auto& signal) {
    return std::strcmp(signal.first, "NewIcon") == 0 || std::strcmp(signal.first, "NewTitle") == 0;
  });
  if (changesHeld_ && (readAnyway || now - changesAnnouncedAt_ >= kLongestHoldMicros)) {
    changesHeld_ = false;
    changesAnnouncedAt_ = now;
    if (!wholeReaders || !readAnyway) signals.emplace_back("NewToolTip", nullptr);
  }
  // Each signal is one more read of the whole item for them (and, on this side, one more
  // hand-over to the bus's thread, which meets the main thread on its locks).
  if (wholeReaders && signals.size() > 1) {
    for (size_t i = 1; i < signals.size(); ++i) {
      if (signals[i].second != nullptr) g_variant_unref(g_variant_ref_sink(signals[i].second));
    }
    signals.resize(1);
  }
  if (!presented_ || !signals.empty() || newTooltip || newLabel) shareProperties();
  if (presented_) {
    emitTogether(signals);
  } else {
    for (const auto& [signal, arguments] : signals) {
      if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
    }
  }
  if (graph_ && model.viewSerial != viewSerial_) graph_->redraw();
  viewSerial_ = model.viewSerial;
  layoutSerial_ = model.layoutSerial;
  pictureSerial_ = model.pictureSerial;
  presented_ = true;
}

void SniPresenter::rebuildMenu(const StatusModel& model) {
  DbusmenuMenuitem* root = buildDbusmenu(model.rows, rows_);
  items_.assign(rows_.size(), {});
  for (size_t i = 0; i < rows_.size(); ++i) {
    items_[i] = model.rows[i].item;
    g_signal_connect(rows_[i].item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* item, guint time, gpointer self) {
                       static_cast<SniPresenter*>(self)->activated(
                           dbusmenu_menuitem_get_id(item) - 1, time);
                     }),
                     this);
  }
  g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT,
                   G_CALLBACK(+[](DbusmenuMenuitem*, const char* name, GVariant*, guint,
                                  gpointer self) -> gboolean {
                     auto* presenter = static_cast<SniPresenter*>(self);
                     const std::string event = name != nullptr ? name : "";
                     if (event == "opened") {
                       presenter->menuShown(true);
                       presenter->calls_.menuWillOpen();
                     }
                     if (event == "closed") {
                       presenter->menuShown(false);
                       presenter->calls_.menuDidClose();
                     }
                     return FALSE;
                   }),
                   this);
  // Hosts that never send "opened" for the root still ask for it to be made ready.
  g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                   G_CALLBACK(+[](DbusmenuMenuitem*, gpointer self) -> gboolean {
                     static_cast<SniPresenter*>(self)->menuShown(true);
                     static_cast<SniPresenter*>(self)->calls_.menuWillOpen();
                     return FALSE;
                   }),
                   this);
  dbusmenu_server_set_root(server_, root);
  if (root_ != nullptr) g_object_unref(root_);
  root_ = root;
  setLabelsHeld(false);  // built from the model as it is
}

void SniPresenter::activated(int index, guint32 time) {
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return;
  const std::shared_ptr<MenuItem> item = items_[static_cast<size_t>(index)].lock();
  if (!item) return;
  if (item->view()) {
    if (!graph_) graph_ = GraphWindow::make(calls_, item);
    if (graph_) graph_->show(time);
    return;
  }
  calls_.choose(item);
}

void SniPresenter::showAlert(const char* message, const char* informative) {
  showAlertDialog(message, informative);
}

void SniPresenter::finish() {
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

GVariant* SniPresenter::iconPixmaps() const {
  if (pixmaps_ == nullptr) return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  return g_variant_ref(pixmaps_);
}

GVariant* SniPresenter::property(const std::string& name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("vostrel");
  if (name == "Title") return g_variant_new_string(title_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" ||
      name == "AttentionIconName") {
    return g_variant_new_string("");
  }
  if (name == "IconPixmap") return iconPixmaps();
  // What a screen reader says for the icon: the speeds (hosts ask after every new icon).
  if (name == "IconAccessibleDesc") return g_variant_new_string(tooltipTitle_.c_str());
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         tooltipTitle_.c_str(), tooltip_.c_str());
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  if (name == "XAyatanaLabel" || name == "XAyatanaLabelGuide") {
    return g_variant_new_string(label_.c_str());
  }
  return nullptr;
}

GVariant* SniPresenter::onProperty(GDBusConnection*, const char*, const char*, const char*,
                                   const char* property, GError** error, gpointer self) {
  GVariant* value = static_cast<SniPresenter*>(self)->property(property);
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  }
  return value;
}

void SniPresenter::onMethod(GDBusConnection*, const char*, const char*, const char*,
                            const char* method, GVariant*, GDBusMethodInvocation* invocation,
                            gpointer self) {
  auto* presenter = static_cast<SniPresenter*>(self);
  const std::string name = method;
  // A primary click on a host that does not open the menu itself shows the graph.
  if (name == "Activate") {
    for (size_t i = 0; i < presenter->items_.size(); ++i) {
      const std::shared_ptr<MenuItem> item = presenter->items_[i].lock();
      if (item && item->view()) presenter->activated(static_cast<int>(i));
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace melvar::host::desktop
