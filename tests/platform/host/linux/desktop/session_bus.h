// A private session bus of the test's own, and the StatusNotifierWatcher a panel would run on
// it, written with GDBus: it answers registrations (or refuses them) and remembers who
// registered.
#ifndef MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_SESSION_BUS_H
#define MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_SESSION_BUS_H

#include <gio/gio.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"

namespace melvar::desktop_test {

inline constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItem = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenu = "com.canonical.dbusmenu";

inline constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>)xml";

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A client connection to the bus at `address`; null when it cannot connect.
inline GDBusConnection* connectToBus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return bus;
}

// One dbusmenu entry as GetLayout returns it.
struct Entry {
  int id = 0;
  std::map<std::string, Variant> props;
  std::vector<Entry> children;
  // The rows that carry the further lines of this item's text (their ids are the line ids).
  std::vector<std::string> lines;

  std::string str(const std::string& name) const {
    auto found = props.find(name);
    return found != props.end() && g_variant_is_of_type(found->second.get(), G_VARIANT_TYPE_STRING)
               ? g_variant_get_string(found->second.get(), nullptr)
               : "";
  }
  std::optional<bool> boolean(const std::string& name) const {
    auto found = props.find(name);
    if (found == props.end()) return std::nullopt;
    return g_variant_get_boolean(found->second.get()) != FALSE;
  }
  std::optional<int> integer(const std::string& name) const {
    auto found = props.find(name);
    if (found == props.end()) return std::nullopt;
    return g_variant_get_int32(found->second.get());
  }
  bool checked() const { return str("toggle-type") == "checkmark" && integer("toggle-state") == 1; }
};

inline Entry parseEntry(GVariant* value) {
  Entry entry;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(value, "(i@a{sv}@av)", &entry.id, &props, &children);
  GVariantIter iter;
  g_variant_iter_init(&iter, props);
  const char* key = nullptr;
  GVariant* v = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &v)) entry.props[key] = Variant(v);
  g_variant_unref(props);
  g_variant_iter_init(&iter, children);
  while (g_variant_iter_next(&iter, "v", &v)) {
    Entry child = parseEntry(v);
    g_variant_unref(v);
    if (child.id >= 1000000 && !entry.children.empty()) {
      entry.children.back().lines.push_back(child.str("label"));
    } else {
      entry.children.push_back(std::move(child));
    }
  }
  g_variant_unref(children);
  return entry;
}

class Watcher {
 public:
  explicit Watcher(const std::string& address) {
    bus_ = connectToBus(address);
    if (bus_ == nullptr) return;
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          auto* watcher = static_cast<Watcher*>(self);
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          watcher->calls.push_back(service);
          if (watcher->hold > 0) {
            // A watcher too busy to answer: the call stays unanswered until the watcher goes.
            --watcher->hold;
            watcher->held.push_back(invocation);
            return;
          }
          if (watcher->refuse) {
            ++watcher->refused;
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "not now");
            return;
          }
          // As the panels' watchers do: a path names an object of the caller.
          const std::string name =
              service[0] == '/' ? g_dbus_method_invocation_get_sender(invocation) : service;
          watcher->registered.push_back(name);
          if (watcher->asksMenu) {
            // As panels do: the item's menu is asked for the moment the item comes.
            GError* error = nullptr;
            GVariant* layout = g_dbus_connection_call_sync(
                watcher->bus_, g_dbus_method_invocation_get_sender(invocation), "/MenuBar", kMenu,
                "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
            watcher->menuAnswers.push_back(layout != nullptr ? "" : error->message);
            if (layout != nullptr) g_variant_unref(layout);
            g_clear_error(&error);
          }
          if (!watcher->dropsItems) {
            watcher->listed.push_back(service[0] == '/' ? name + watcher->pathMark + service
                                                        : name);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
            gpointer self) -> GVariant* {
          const std::string name = property;
          if (name == "RegisteredStatusNotifierItems") {
            ++static_cast<Watcher*>(self)->listReads;
            std::vector<const char*> items;
            for (const auto& item : static_cast<Watcher*>(self)->listed)
              items.push_back(item.c_str());
            return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
          }
          return name == "ProtocolVersion" ? g_variant_new_int32(0) : g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this, nullptr, nullptr);
  }
  ~Watcher() {
    for (GDBusMethodInvocation* invocation : held) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "gone");
    }
    if (bus_ != nullptr) {
      // First, so that no call still queued reaches a watcher that is gone.
      if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
  }

  void own() {
    g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "RequestName",
                                g_variant_new("(su)", kWatcher, 4u), nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
  // Forgets every item, as a watcher that lost its list, and says so for each.
  void forget() {
    for (const auto& item : listed) {
      g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", kWatcher,
                                    "StatusNotifierItemUnregistered",
                                    g_variant_new("(s)", item.c_str()), nullptr);
    }
    listed.clear();
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  bool refuse = false;
  int refused = 0;
  int hold = 0;                          // calls to leave unanswered
  bool dropsItems = false;               // answers, but keeps no item in its list
  bool asksMenu = false;                 // asks for the item's menu inside its registration
  std::vector<std::string> menuAnswers;  // "" for a menu, else the error it got
  std::vector<std::string> calls;        // what each registration named
  std::vector<std::string> registered;   // the bus names of the items it took
  std::vector<std::string> listed;       // RegisteredStatusNotifierItems
  int listReads = 0;                     // how often the list was read
  // What joins the bus name and the path of an item registered by path in the list: "" as
  // KDE's watcher has it (the path's own "/"), "@" as GNOME's extension.
  std::string pathMark;
  std::vector<GDBusMethodInvocation*> held;
};

// dbus-daemon with a configuration that lets the test and the meter own any name. With
// `socket`, it listens there, so that a bus started again is found at the same address (then
// given without the daemon's guid, which changes at each start).
inline bool startPrivateBus(Child& bus, const TempHome& home, std::string& address,
                            const fs::path& socket = {}) {
  if (!haveProgram("dbus-daemon")) return false;
  const fs::path config = home.path() / "bus.conf";
  const std::string listen =
      socket.empty() ? "unix:dir=" + home.path().string() : "unix:path=" + socket.string();
  std::ofstream(config) << "<busconfig><type>session</type><listen>" << listen
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
  const fs::path addressFile = home.path() / "address";
  std::error_code ignored;
  fs::remove(addressFile, ignored);
  if (!bus.start({"sh", "-c",
                  "exec dbus-daemon --nofork --config-file=" + config.string() +
                      " --print-address=3 3>" + addressFile.string()},
                 {}, home.path() / "bus.log")) {
    return false;
  }
  if (!waitFor([&] { return readFile(addressFile).find('\n') != std::string::npos; })) return false;
  address = readFile(addressFile);
  address.erase(address.find('\n'));
  if (!socket.empty()) address = listen;
  return true;
}

inline void pumpGlib() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace melvar::desktop_test

#endif  // MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_SESSION_BUS_H
