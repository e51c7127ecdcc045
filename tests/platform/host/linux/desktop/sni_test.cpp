// The meter as a StatusNotifierItem on a private session bus, read and clicked by a watcher and
// host written here with GDBus: the item's properties and menu, clicks by Event and EventGroup,
// the picture it sends, a refusing and a restarting watcher, and the quit item.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "platform/host/linux/desktop/square_title.h"
#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/live_traffic.h"
#include "tests/platform/host/linux/desktop/session_bus.h"

namespace melvar::desktop_test {
namespace {

// Long enough for a meter under a sanitizer that is still reading a huge request: a call that
// times out is a failure, and no test here asserts how quickly an answer comes.
constexpr int kCallTimeoutMs = 25000;

class SniItem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveProgram("dbus-daemon"))
      GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs dbus)";
    ASSERT_TRUE(startPrivateBus(bus_, home_, address_)) << readFile(home_.path() / "bus.log");
    newWatcher();
    ASSERT_NE(host_, nullptr);
  }

  void TearDown() override {
    meter_.kill();
    dropWatcher();
    bus_.kill();
  }

  // A watcher on a connection of its own, whose signals the test records.
  void newWatcher() {
    watcher_ = std::make_unique<Watcher>(address_);
    host_ = watcher_->bus_;
    if (host_ == nullptr) return;
    signals_ = g_dbus_connection_signal_subscribe(
        host_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char* iface, const char* name,
            GVariant*, gpointer self) {
          auto* test = static_cast<SniItem*>(self);
          if (std::string(iface) == kItem || std::string(iface) == kMenu)
            test->seen_.push_back(name);
        },
        this, nullptr);
  }

  // The watcher's panel quits. Its subscription goes first: a signal still queued must not
  // reach a test that has ended.
  void dropWatcher() {
    if (host_ != nullptr && signals_ != 0) g_dbus_connection_signal_unsubscribe(host_, signals_);
    signals_ = 0;
    watcher_.reset();
    host_ = nullptr;
    pump();
  }

  void startMeter(const std::string& binary = MELVAR_BINARY, const LiveTraffic* traffic = nullptr) {
    // A dark theme chosen in GTK's settings and no portal: the picture comes in white ink.
    fs::create_directories(home_.path() / ".config" / "gtk-3.0");
    std::ofstream(home_.path() / ".config" / "gtk-3.0" / "settings.ini")
        << "[Settings]\ngtk-application-prefer-dark-theme=true\n";
    ASSERT_TRUE(meter_.start(
        traffic != nullptr
            ? traffic->wrap({binary, "-diagnostics", home_.diagnostics().string()})
            : std::vector<std::string>{binary, "-diagnostics", home_.diagnostics().string()},
        {"HOME=" + home_.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + address_,
         "VOSTREL_FRONT=sni", "NO_AT_BRIDGE=1"},
        home_.log(), {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}));
  }

  void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  bool waitRegistered(size_t count) {
    return waitFor([&] { return watcher_->registered.size() >= count; }, [&] { pump(); });
  }

  std::string item() const { return watcher_->registered.back(); }

  Variant call(const char* path, const char* iface, const char* method, GVariant* args,
               GError** error = nullptr) {
    return Variant(g_dbus_connection_call_sync(host_, item().c_str(), path, iface, method, args,
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                               nullptr, error));
  }

  Variant property(const char* name) {
    Variant reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItem, name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
  }

  Entry layout() {
    Variant menuPath = property("Menu");
    menu_ = g_variant_get_string(menuPath.get(), nullptr);
    GError* error = nullptr;
    Variant reply = call(menu_.c_str(), kMenu, "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
    EXPECT_TRUE(reply) << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    if (!reply) return {};
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &root);
    Entry entry = parseEntry(root);
    g_variant_unref(root);
    return entry;
  }

  bool event(int id) {
    GError* error = nullptr;
    Variant reply =
        call(menu_.c_str(), kMenu, "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &error);
    if (error != nullptr) g_error_free(error);
    return static_cast<bool>(reply);
  }

  bool eventGroup(int id) {
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    g_variant_builder_add(&events, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
    Variant reply = call(menu_.c_str(), kMenu, "EventGroup", g_variant_new("(a(isvu))", &events));
    return static_cast<bool>(reply);
  }

  size_t count(const std::string& name) const {
    return static_cast<size_t>(std::count(seen_.begin(), seen_.end(), name));
  }

  TempHome home_;
  Child bus_;
  Child meter_;
  std::string address_;
  std::unique_ptr<Watcher> watcher_;
  GDBusConnection* host_ = nullptr;
  guint signals_ = 0;
  std::string menu_;
  std::vector<std::string> seen_;
};

TEST_F(SniItem, ShowsTheModelFollowsClicksAndQuits) {
  watcher_->own();
  startMeter();
  ASSERT_TRUE(waitRegistered(1)) << readFile(home_.log());
  ASSERT_TRUE(waitFor([&] { return !home_.records().empty(); })) << readFile(home_.log());

  // The menu of twelve, in order, as the model holds it (served from the end of the first
  // refresh on, which a slow run may not have reached yet).
  ASSERT_TRUE(waitFor(
      [&] {
        Variant menuPath = property("Menu");
        if (!menuPath) return false;
        GError* error = nullptr;
        Variant reply =
            call(g_variant_get_string(menuPath.get(), nullptr), kMenu, "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
        g_clear_error(&error);
        return static_cast<bool>(reply);
      },
      [&] { pump(); }));
  Entry root = layout();
  ASSERT_EQ(root.children.size(), 12u);
  const auto& menu = root.children;
  EXPECT_EQ(menu[0].str("label"), "vostrel · Автовыбор сети / VPN");
  EXPECT_EQ(menu[0].boolean("enabled"), false);
  EXPECT_EQ(menu[1].str("label"), "История загрузки и отдачи за пять минут");
  EXPECT_EQ(menu[3].boolean("visible"), false);  // no problem
  EXPECT_EQ(menu[4].str("type"), "separator");
  EXPECT_EQ(menu[5].str("label"), "Показывать скорость в строке меню");
  EXPECT_TRUE(menu[5].checked());
  EXPECT_EQ(menu[6].str("children-display"), "submenu");
  ASSERT_EQ(menu[6].children.size(), 4u);
  const std::vector<std::string> intervals{"2 секунд", "5 секунд", "10 секунд", "30 секунд"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(menu[6].children[i].str("label"), intervals[i]);
    EXPECT_EQ(menu[6].children[i].checked(), i == 1) << intervals[i];
    // Checkable while off too: hosts read a row's kind once, when they build it.
    EXPECT_EQ(menu[6].children[i].str("toggle-type"), "checkmark") << intervals[i];
  }
  EXPECT_EQ(menu[7].boolean("enabled"), false);
  EXPECT_EQ(menu[11].str("label"), "Завершить vostrel");
  EXPECT_EQ(menu[11].props.count("shortcut"), 0u);  // no host acts on one

  // Screen readers get the speeds for the icon; there is no overlay and no attention icon.
  Variant tipForIcon = property("ToolTip");
  const char* tipTitle = nullptr;
  g_variant_get_child(tipForIcon.get(), 2, "&s", &tipTitle);
  Variant iconDesc = property("IconAccessibleDesc");
  ASSERT_TRUE(iconDesc);
  EXPECT_STREQ(g_variant_get_string(iconDesc.get(), nullptr), tipTitle);
  for (const char* empty : {"OverlayIconPixmap", "AttentionIconPixmap"}) {
    Variant none = property(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_EQ(g_variant_n_children(none.get()), 0u) << empty;
  }

  // A read of all the item's properties holds what each read of one gives (both are answered
  // from the same copy, away from the meter's main thread), and what the item does not have
  // is refused.
  {
    Variant all = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", kItem));
    ASSERT_TRUE(all);
    GVariant* dict = g_variant_get_child_value(all.get(), 0);
    EXPECT_EQ(g_variant_n_children(dict), 18u);
    const std::string shownTitle = home_.records().back()["Title"];
    for (const char* name : {"Category", "Id", "Title", "Status", "IconName", "IconPixmap",
                             "ToolTip", "ItemIsMenu", "Menu", "XAyatanaLabel"}) {
      Variant one = property(name);
      ASSERT_TRUE(one) << name;
      GVariant* inAll = g_variant_lookup_value(dict, name, nullptr);
      ASSERT_NE(inAll, nullptr) << name;
      // A refresh in between may have moved the texts and the picture.
      if (shownTitle == home_.records().back()["Title"]) {
        EXPECT_TRUE(g_variant_equal(inAll, one.get())) << name;
      }
      g_variant_unref(inAll);
    }
    g_variant_unref(dict);
    for (auto [method, arguments] :
         {std::pair{"Get", g_variant_new("(ss)", kItem, "NoSuchProperty")},
          std::pair{"Get", g_variant_new("(ss)", "org.example.Other", "Id")},
          std::pair{"GetAll", g_variant_new("(s)", "org.example.Other")},
          std::pair{"Get", g_variant_new("(s)", kItem)}}) {
      GError* error = nullptr;
      Variant refused =
          call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", method, arguments, &error);
      EXPECT_FALSE(refused) << method;
      EXPECT_NE(error, nullptr) << method;
      g_clear_error(&error);
    }
  }

  // The label is the title on one line, the tooltip the details line of the menu.
  Variant label = property("XAyatanaLabel");
  const std::string title = home_.records().back()["Title"];
  std::string oneLine = title;
  std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
  EXPECT_EQ(g_variant_get_string(label.get(), nullptr), oneLine);
  Variant tooltip = property("ToolTip");
  const char* description = nullptr;
  g_variant_get_child(tooltip.get(), 3, "&s", &description);
  // The details go out a row per line, in order.
  std::string details = menu[2].str("label");
  for (const std::string& line : menu[2].lines) details += "\n" + line;
  EXPECT_EQ(std::string(description), details);
  EXPECT_GE(menu[2].lines.size(), 2u);

  // Clicks: Event turns the mode off (the mark goes), EventGroup moves the interval's mark.
  pump();
  const size_t updatesBefore = count("ItemsPropertiesUpdated");
  const size_t layoutsBefore = count("LayoutUpdated");
  ASSERT_TRUE(event(menu[5].id));
  ASSERT_TRUE(
      waitFor([&] { return count("ItemsPropertiesUpdated") > updatesBefore; }, [&] { pump(); }));
  ASSERT_TRUE(waitFor([&] { return !layout().children[5].checked(); }, [&] { pump(); }));
  ASSERT_TRUE(eventGroup(menu[6].children[2].id));
  ASSERT_TRUE(waitFor([&] { return layout().children[6].children[2].checked(); }, [&] { pump(); }));
  root = layout();
  EXPECT_FALSE(root.children[6].children[1].checked());
  // The layout itself never changed: only properties did.
  EXPECT_EQ(count("LayoutUpdated"), layoutsBefore);

  // Ids the menu does not have, and events that are not clicks, reach nothing.
  EXPECT_FALSE(event(9999));
  EXPECT_FALSE(event(-5));
  GError* error = nullptr;
  Variant bad = call(menu_.c_str(), kMenu, "Event", g_variant_new("(s)", "clicked"), &error);
  EXPECT_FALSE(bad);
  if (error != nullptr) g_error_free(error);
  EXPECT_TRUE(meter_.running());

  // The picture it sends is the square layout of the title's two values, in the light inks of
  // a dark panel, at every size on offer.
  const std::string shown = home_.records().back()["Title"];
  pump();
  Variant pixmaps = property("IconPixmap");
  ASSERT_GE(g_variant_n_children(pixmaps.get()), 1u);
  if (shown == home_.records().back()["Title"]) {
    for (gsize i = 0; i < g_variant_n_children(pixmaps.get()); ++i) {
      gint32 width = 0, height = 0;
      GVariant* bytes = nullptr;
      g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &width, &height, &bytes);
      gsize size = 0;
      const auto* data =
          static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
      ASSERT_EQ(width, height);
      const std::vector<std::uint8_t> expected = host::desktop::sniPixmapBytes(
          host::desktop::renderSquareTitle(host::desktop::squareLines(shown), width,
                                           host::desktop::squareInks(true)),
          std::nullopt);
      EXPECT_EQ(std::vector<std::uint8_t>(data, data + size), expected) << width << " px";
      g_variant_unref(bytes);
    }
  }

  // A new picture is announced only when the square's values change, a new label once per
  // title change, never for a tick that left them alone.
  std::string previous;
  host::desktop::SquareLines previousSquare{"", ""};
  size_t changes = 0, squareChanges = 0;
  for (const auto& record : home_.records()) {
    const std::string title = record["Title"];
    if (title != previous) ++changes;
    if (host::desktop::squareLines(title) != previousSquare) ++squareChanges;
    previous = title;
    previousSquare = host::desktop::squareLines(title);
  }
  pump();
  EXPECT_LE(count("NewIcon"), squareChanges);
  EXPECT_LE(count("XAyatanaNewLabel"), changes);

  // Opening the menu shows the launch-at-login state as it is now, even when it changed behind
  // the meter's back: on here, the entry removed, and the mark gone at the next opening.
  ASSERT_TRUE(event(root.children[9].id));
  ASSERT_TRUE(waitFor([&] { return layout().children[9].checked(); }, [&] { pump(); }));
  const fs::path entry = home_.path() / ".config" / "autostart" / "vostrel.desktop";
  ASSERT_TRUE(fs::exists(entry));
  fs::remove(entry);
  EXPECT_TRUE(layout().children[9].checked());
  Variant prepared = call(menu_.c_str(), kMenu, "AboutToShow", g_variant_new("(i)", 0));
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(waitFor([&] { return !layout().children[9].checked(); }, [&] { pump(); }));

  // The quit item ends the meter in order: its click is answered, the usage file written.
  ASSERT_TRUE(event(root.children[11].id));
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(home_.log());
  EXPECT_TRUE(fs::exists(home_.usageFile()));
}

// While no host shows the menu, the speeds in its rows wait: no row update goes out at each
// refresh, and a host that reads the menu reads them as they are; once a host says it opened
// the menu they follow every refresh. Live traffic, so that every refresh has new speeds.
TEST_F(SniItem, MenuRowsWaitForAHostThatShowsThem) {
  LiveTraffic traffic;
  if (!traffic.start(home_)) GTEST_SKIP() << "live traffic needs root, ip and python3";
  fs::create_directories(home_.path() / ".config");
  std::ofstream(home_.path() / ".config" / "local.vostrel.app.json")
      << R"({"interval":2,"layoutVersion":2,"showSpeed":true})";
  watcher_->own();
  startMeter(MELVAR_BINARY, &traffic);
  ASSERT_TRUE(waitRegistered(1)) << readFile(home_.log());
  ASSERT_TRUE(waitFor([&] { return traffic.flowing(home_); }, [&] { pump(); }, 60s));
  // The host has read the menu once, as panels do when the item comes.
  ASSERT_EQ(layout().children.size(), 12u);
  // The details, as the tooltip's text holds them (a row per line in the menu).
  auto tip = [&] {
    Variant tooltip = property("ToolTip");
    const char* text = "";
    if (tooltip) g_variant_get_child(tooltip.get(), 3, "&s", &text);
    return std::string(text);
  };
  auto details = [](const Entry& root) {
    if (root.children.size() < 3) return std::string();
    std::string text = root.children[2].str("label");
    for (const std::string& line : root.children[2].lines) text += "\n" + line;
    return text;
  };

  // Three refreshes, new speeds, the menu closed: at most one update, one that may still have
  // been on its way from that read (each refresh sent one).
  pump();
  const size_t updates = count("ItemsPropertiesUpdated");
  const size_t records = home_.records().size();
  std::string last = tip();
  size_t changes = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string now = tip();
        if (now != last) ++changes;
        last = now;
        return home_.records().size() >= records + 3 && changes >= 2;
      },
      [&] { pump(); }, 60s));
  pump();
  EXPECT_LE(count("ItemsPropertiesUpdated"), updates + 1);

  // A host that reads the menu now reads the speeds of now.
  EXPECT_TRUE(waitFor(
      [&] {
        const std::string before = tip();
        const std::string read = details(layout());
        return read == before && tip() == before;
      },
      [&] { pump(); }, 60s));

  // Opened, the rows follow the refreshes.
  ASSERT_TRUE(call(menu_.c_str(), kMenu, "Event",
                   g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u)));
  pump();
  const size_t shown = count("ItemsPropertiesUpdated");
  EXPECT_TRUE(
      waitFor([&] { return count("ItemsPropertiesUpdated") >= shown + 2; }, [&] { pump(); }, 60s));
  ASSERT_TRUE(call(menu_.c_str(), kMenu, "Event",
                   g_variant_new("(isvu)", 0, "closed", g_variant_new_int32(0), 0u)));
}

// A host that reads the menu's top rows alone (Plasma's tray: one level at a time) is told, at
// the revision it read, that each submenu's rows are there to read, so that it has them before
// a submenu opens; a host that reads the whole menu is told nothing.
TEST_F(SniItem, AHostThatReadsOnlyTheTopRowsIsToldOfEachSubmenu) {
  std::vector<std::pair<guint32, gint32>> updated;  // (revision, parent) of each LayoutUpdated
  struct Subscription {
    GDBusConnection* bus;
    guint id;
    ~Subscription() { g_dbus_connection_signal_unsubscribe(bus, id); }
  } subscription{
      host_, g_dbus_connection_signal_subscribe(
                 host_, nullptr, kMenu, "LayoutUpdated", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                 +[](GDBusConnection*, const char*, const char*, const char*, const char*,
                     GVariant* parameters, gpointer data) {
                   guint32 revision = 0;
                   gint32 parent = 0;
                   g_variant_get(parameters, "(ui)", &revision, &parent);
                   static_cast<std::vector<std::pair<guint32, gint32>>*>(data)->emplace_back(
                       revision, parent);
                 },
                 &updated, nullptr)};
  watcher_->own();
  startMeter();
  ASSERT_TRUE(waitRegistered(1)) << readFile(home_.log());
  std::vector<int> submenus;
  for (const Entry& row : layout().children) {
    if (row.str("children-display") == "submenu") submenus.push_back(row.id);
  }
  ASSERT_EQ(submenus.size(), 1u) << "the interval's";
  // Each call goes after whatever the meter sent after the reply before it.
  auto read = [&](gint32 depth) {
    Variant reply = call(menu_.c_str(), kMenu, "GetLayout",
                         g_variant_new("(ii@as)", 0, depth, g_variant_new_strv(nullptr, 0)));
    guint32 revision = 0;
    if (reply) g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, nullptr);
    return revision;
  };
  auto submenusNamed = [&] {
    std::vector<std::pair<guint32, gint32>> named;
    for (const auto& update : updated) {
      if (update.second != 0) named.push_back(update);
    }
    return named;
  };
  read(-1);
  pump();
  EXPECT_TRUE(submenusNamed().empty());
  const guint32 revision = read(1);
  EXPECT_TRUE(waitFor(
      [&] {
        return submenusNamed() == std::vector<std::pair<guint32, gint32>>{{revision, submenus[0]}};
      },
      [&] { pump(); }))
      << submenusNamed().size() << " submenus named";
  // A host that reads deeper has the submenus' rows already.
  read(2);
  read(-1);
  pump();
  EXPECT_EQ(submenusNamed().size(), 1u);
}

TEST_F(SniItem, RefusingAndRestartingWatchersAreSurvived) {
  watcher_->refuse = true;
  watcher_->own();
  startMeter();
  ASSERT_TRUE(waitFor([&] { return watcher_->refused >= 1; }, [&] { pump(); }))
      << readFile(home_.log());
  const size_t before = home_.records().size();
  ASSERT_TRUE(waitFor([&] { return home_.records().size() > before; }))
      << "the meter stopped counting";
  EXPECT_TRUE(meter_.running());

  // The panel restarts: a new watcher takes the name, and the item registers with it.
  dropWatcher();
  newWatcher();
  watcher_->own();
  ASSERT_TRUE(waitRegistered(1)) << readFile(home_.log());
  EXPECT_EQ(layout().children.size(), 12u);

  meter_.terminate();
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(home_.log());
  EXPECT_TRUE(fs::exists(home_.usageFile()));
}

// A panel asks for the item's menu the moment the item registers: the menu is there by then,
// at the first registration and at each one after a panel restarts.
TEST_F(SniItem, TheMenuIsThereWhenTheItemRegisters) {
  watcher_->asksMenu = true;
  watcher_->own();
  startMeter();
  for (int restart = 0; restart < 6; ++restart) {
    ASSERT_TRUE(waitRegistered(1)) << readFile(home_.log());
    ASSERT_EQ(watcher_->menuAnswers.size(), 1u);
    EXPECT_EQ(watcher_->menuAnswers.front(), "") << "registration " << restart + 1;
    dropWatcher();
    newWatcher();
    watcher_->asksMenu = true;
    watcher_->own();
  }
  meter_.terminate();
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(home_.log());
}

// The item registers by its object path, and again whenever the watcher's list leaves it out:
// a watcher that lost it (and says so), one that took it without listing it, and one too slow
// to answer at all.
TEST_F(SniItem, StaysRegisteredWithWatchersThatLoseIt) {
  watcher_->own();
  startMeter();
  ASSERT_TRUE(waitRegistered(1)) << readFile(home_.log());
  EXPECT_EQ(watcher_->calls.front(), "/StatusNotifierItem");

  watcher_->forget();
  ASSERT_TRUE(waitRegistered(2)) << "not registered again after the watcher forgot it";

  watcher_->dropsItems = true;
  watcher_->forget();
  // Taken but not listed: it keeps asking, less often each time.
  ASSERT_TRUE(waitRegistered(4)) << "not registered again while the watcher left it out";
  watcher_->dropsItems = false;

  // A new watcher that leaves the first call unanswered: the item asks again.
  dropWatcher();
  newWatcher();
  watcher_->hold = 1;
  watcher_->own();
  ASSERT_TRUE(waitFor([&] { return !watcher_->registered.empty(); }, [&] { pump(); }, 30s))
      << "a slow watcher lost the item";
  EXPECT_GE(watcher_->calls.size(), 2u);
  EXPECT_TRUE(meter_.running());
  meter_.terminate();
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(home_.log());
}

// GNOME's AppIndicator extension lists an item registered by its path as "<name>@<path>":
// the item finds itself in that list and leaves the registration alone (each registration
// again makes the extension reset the item and fetch its picture anew).
TEST_F(SniItem, FindsItselfInTheListOfGnomesWatcher) {
  watcher_->pathMark = "@";
  watcher_->own();
  startMeter();
  ASSERT_TRUE(waitRegistered(1)) << readFile(home_.log());
  ASSERT_TRUE(waitFor([&] { return watcher_->listReads > 0; }, [&] { pump(); }, 30s))
      << "the item never looked for itself in the list";
  // A call after the list's answer, on the same connection: the meter has handled the answer
  // (and sent any registration it made of it) before it answers this.
  EXPECT_TRUE(property("Id"));
  pump();
  EXPECT_EQ(watcher_->calls.size(), 1u) << "registered again while listed";
  meter_.terminate();
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(home_.log());
}

TEST_F(SniItem, ABusThatGoesAwayLeavesTheMeterCounting) {
  watcher_->own();
  startMeter();
  ASSERT_TRUE(waitRegistered(1)) << readFile(home_.log());
  // Two-second readings, so that the meter is seen counting on.
  ASSERT_TRUE(eventGroup(layout().children[6].children[0].id));
  dropWatcher();
  bus_.kill();
  const size_t before = home_.records().size();
  ASSERT_TRUE(waitFor([&] { return home_.records().size() > before + 1; }))
      << "the meter stopped counting: " << readFile(home_.log());
  EXPECT_TRUE(meter_.running());
  meter_.terminate();
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(home_.log());
  EXPECT_TRUE(fs::exists(home_.usageFile()));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

// The meter's resident memory in kB, from the kernel's account of the process.
long residentKb(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

GVariant* repeatedNames(const char* name, size_t times) {
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE_STRING_ARRAY);
  for (size_t i = 0; i < times; ++i) g_variant_builder_add(&names, "s", name);
  return g_variant_builder_end(&names);
}

// Calls any process of the session may make, each of which asked dbusmenu for a reply or a
// piece of work that grows with the size of the call: they get an answer of the menu's own
// size, and the item keeps its connection, its registration and its memory. A layout naming
// 75,000 properties and a group of 100,000 events ask for far more than the menu has and get an
// error: the item stays on the bus, and its menu answers the next request in full.
TEST_F(SniItem, HugeMenuCallsGetABoundedAnswer) {
  watcher_->own();
  startMeter();
  ASSERT_TRUE(waitRegistered(1)) << readFile(home_.log());
  ASSERT_TRUE(waitFor([&] { return !home_.records().empty(); })) << readFile(home_.log());
  const Entry before = layout();
  ASSERT_EQ(before.children.size(), 12u);
  const long memoryBefore = residentKb(meter_.pid());
  ASSERT_GT(memoryBefore, 0);

  struct Case {
    const char* what;
    const char* method;
    GVariant* args;
    bool refused;  // an error, never an answer
  };
  GVariantBuilder ids;
  g_variant_builder_init(&ids, G_VARIANT_TYPE("ai"));
  for (int i = 0; i < 100000; ++i) g_variant_builder_add(&ids, "i", before.children[i % 12].id);
  GVariant* manyIds = g_variant_ref_sink(g_variant_builder_end(&ids));
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  for (int i = 0; i < 100000; ++i) {
    g_variant_builder_add(&events, "(isvu)", before.children[0].id, "hovered",
                          g_variant_new_int32(0), 0u);
  }
  const std::vector<Case> cases{
      {"50,000 names", "GetLayout", g_variant_new("(ii@as)", 0, -1, repeatedNames("label", 50000)),
       false},
      {"75,000 names", "GetLayout", g_variant_new("(ii@as)", 0, -1, repeatedNames("label", 75000)),
       true},
      {"ids and names", "GetGroupProperties",
       g_variant_new("(@ai@as)", manyIds, repeatedNames("label", 50000)), false},
      {"ids to show", "AboutToShowGroup", g_variant_new("(@ai)", manyIds), false},
      {"100,000 events", "EventGroup", g_variant_new("(a(isvu))", &events), true},
  };
  g_variant_unref(manyIds);
  for (const Case& c : cases) {
    GError* error = nullptr;
    Variant reply = call(menu_.c_str(), kMenu, c.method, c.args, &error);
    if (reply) {
      EXPECT_FALSE(c.refused) << c.what << " was answered";
      EXPECT_LT(g_variant_get_size(reply.get()), 256u * 1024) << c.what;
    } else {
      // Refused as too large is an answer too; the connection lost or no answer at all is not.
      EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
          << c.what << ": " << error->message;
      g_error_free(error);
    }
    // Tens of megabytes of replies were never built, and what a refused request took to read is
    // given back within a moment: the meter comes back near its size. (Under the sanitizers freed
    // memory waits in their own allocators, so the size says nothing there.)
    if (!kSanitizer) {
      long grown = residentKb(meter_.pid()) - memoryBefore;
      for (int i = 0; i < 30 && grown >= 32 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        grown = residentKb(meter_.pid()) - memoryBefore;
      }
      EXPECT_LT(grown, 32 * 1024) << c.what;
    }
  }
  // Still on the bus under the name it registered with, and counting.
  Variant owned(g_dbus_connection_call_sync(
      host_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", item().c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  ASSERT_TRUE(owned);
  gboolean has = FALSE;
  g_variant_get(owned.get(), "(b)", &has);
  EXPECT_TRUE(has) << "the item left the bus";
  EXPECT_EQ(layout().children.size(), 12u);
  EXPECT_TRUE(meter_.running());
  const size_t records = home_.records().size();
  ASSERT_TRUE(waitFor([&] { return home_.records().size() > records; }))
      << "the meter stopped counting";
  meter_.terminate();
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(home_.log());
}

// The session bus restarts on its address: the meter connects again and its item comes back,
// with the new watcher, while it counts on.
TEST_F(SniItem, TheItemComesBackWhenTheBusRestarts) {
  // A bus of its own at a fixed place, in place of the fixture's.
  dropWatcher();
  bus_.kill();
  const fs::path socket = home_.path() / "bus.socket";
  ASSERT_TRUE(startPrivateBus(bus_, home_, address_, socket)) << readFile(home_.path() / "bus.log");
  newWatcher();
  watcher_->own();
  startMeter();
  ASSERT_TRUE(waitRegistered(1)) << readFile(home_.log());
  ASSERT_TRUE(eventGroup(layout().children[6].children[0].id));

  for (int restart = 0; restart < 2; ++restart) {
    dropWatcher();
    bus_.kill();
    ASSERT_TRUE(startPrivateBus(bus_, home_, address_, socket))
        << readFile(home_.path() / "bus.log");
    newWatcher();
    ASSERT_NE(host_, nullptr);
    watcher_->own();
    ASSERT_TRUE(waitFor([&] { return !watcher_->registered.empty(); }, [&] { pump(); }, 60s))
        << "the item did not come back after restart " << restart << ": " << readFile(home_.log());
    EXPECT_EQ(layout().children.size(), 12u);
    const size_t records = home_.records().size();
    ASSERT_TRUE(waitFor([&] { return home_.records().size() > records; }))
        << "the meter stopped counting";
  }
  meter_.terminate();
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(home_.log());
  EXPECT_TRUE(fs::exists(home_.usageFile()));
}

// Forced headless with a bus and a watcher at hand, and in a session that names no desktop at
// all: the meter counts and shows no item; with the front it registers one.
// A session with a bus but neither a watcher nor a display (Wayland without a watcher): the
// meter says once that nothing shows the item, and counts on.
TEST_F(SniItem, ASessionThatCannotShowTheItemIsToldOnce) {
  Child meter;
  ASSERT_TRUE(meter.start(
      {MELVAR_BINARY, "-diagnostics", home_.diagnostics().string()},
      {"HOME=" + home_.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + address_, "NO_AT_BRIDGE=1"},
      home_.log(), {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "VOSTREL_FRONT"}));
  ASSERT_TRUE(waitFor([&] { return home_.records().size() >= 2; }, [&] { pump(); }))
      << readFile(home_.log());
  const std::string log = readFile(home_.log());
  const std::string said = "no panel shows the item";
  EXPECT_NE(log.find(said), std::string::npos) << log;
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
  EXPECT_TRUE(meter.running());
  meter.terminate();
  EXPECT_EQ(meter.waitExit(), 0);
}

TEST_F(SniItem, AHeadlessRunShowsNoItem) {
  watcher_->own();
  const std::vector<std::vector<std::string>> headlessRuns{
      {"VOSTREL_FRONT=headless", "DBUS_SESSION_BUS_ADDRESS=" + address_}, {"VOSTREL_FRONT="}};
  for (const auto& env : headlessRuns) {
    Child meter;
    std::vector<std::string> vars = env;
    vars.push_back("HOME=" + home_.path().string());
    std::error_code ignored;
    fs::remove(home_.diagnostics(), ignored);
    ASSERT_TRUE(meter.start({MELVAR_BINARY, "-diagnostics", home_.diagnostics().string()}, vars,
                            home_.log(),
                            {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",
                             env.size() == 1 ? "DBUS_SESSION_BUS_ADDRESS" : ""}));
    ASSERT_TRUE(waitFor([&] { return home_.records().size() >= 2; }, [&] { pump(); }))
        << readFile(home_.log());
    pump();
    EXPECT_EQ(watcher_->registered, std::vector<std::string>{}) << env.front();
    meter.terminate();
    EXPECT_EQ(meter.waitExit(), 0);
  }
  startMeter();
  EXPECT_TRUE(waitRegistered(1)) << readFile(home_.log());
}

// Installed from the package, the meter's launch-at-login entry runs the installed program, not
// the build tree's.
TEST_F(SniItem, TheInstalledMeterRegistersItselfForLogin) {
  if (!haveProgram("cpack") || !haveProgram("dpkg-deb"))
    GTEST_SKIP() << "cpack or dpkg-deb is missing (scripts/setup installs dpkg-dev)";
  const fs::path out = home_.path() / "package";
  const fs::path root = home_.path() / "root";
  const std::string build = "cd '" + std::string(MELVAR_BUILD_DIR) + "' && cpack -G DEB -B '" +
                            out.string() + "' >'" + (home_.path() / "cpack.log").string() +
                            "' 2>&1 && dpkg-deb -x \"$(ls '" + out.string() + "'/*.deb)\" '" +
                            root.string() + "'";
  ASSERT_EQ(std::system(build.c_str()), 0) << readFile(home_.path() / "cpack.log");
  const std::string installed = (root / "usr" / "bin" / "vostrel").string();
  watcher_->own();
  startMeter(installed);
  ASSERT_TRUE(waitRegistered(1)) << readFile(home_.log());
  int login = -1;
  for (const Entry& entry : layout().children) {
    if (entry.str("label") == "Запускать при входе в систему") login = entry.id;
  }
  ASSERT_NE(login, -1);
  ASSERT_TRUE(event(login));
  const fs::path entry = home_.path() / ".config" / "autostart" / "vostrel.desktop";
  ASSERT_TRUE(waitFor([&] { return fs::exists(entry); }, [&] { pump(); }));
  const std::string text = readFile(entry);
  EXPECT_NE(text.find("Exec=\"" + installed + "\""), std::string::npos) << text;
}

}  // namespace
}  // namespace melvar::desktop_test
