// The meter as a StatusNotifierItem in XFCE's own panel, on a private bus and an Xvfb display:
// the item appears in the panel's tray, a click opens its menu as the panel draws it, and the
// graph opens in its own window. The screenshots are the ones the README shows.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/live_traffic.h"
#include "tests/platform/host/linux/desktop/session_bus.h"
#include "tests/platform/host/linux/desktop/x_display.h"

namespace melvar::desktop_test {
namespace {

class XfcePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveXTools() || !haveProgram("xfce4-panel") || !haveProgram("dbus-daemon")) {
      GTEST_SKIP() << "Xvfb, xwd, xdotool, xfce4-panel or dbus-daemon is not installed "
                      "(scripts/setup installs them)";
    }
    const fs::path channel = home_.path() / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
    fs::create_directories(channel);
    fs::copy_file(fs::path(DESKTOP_TEST_DIR) / "xfce_panel.xml", channel / "xfce4-panel.xml");
    // The panel's settings service is started by the bus, so the bus carries the folders too.
    env_ = {"HOME=" + home_.path().string(),
            "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
            "XDG_DATA_HOME=" + (home_.path() / "data").string(),
            "XDG_CACHE_HOME=" + (home_.path() / "cache").string(), "NO_AT_BRIDGE=1"};
    const fs::path addressFile = home_.path() / "address";
    std::vector<std::string> busEnv = env_;
    ASSERT_TRUE(bus_.start(
        {"sh", "-c",
         // A socket file, not an abstract one: a meter in a namespace of its own reaches it.
         "exec dbus-daemon --session --nofork --address=unix:dir=" + home_.path().string() +
             " --print-address=3 3>" + addressFile.string()},
        busEnv, home_.path() / "bus.log"));
    ASSERT_TRUE(waitFor([&] { return readFile(addressFile).find('\n') != std::string::npos; }));
    address_ = readFile(addressFile);
    address_.erase(address_.find('\n'));
    ASSERT_TRUE(x_.start());
    env_.push_back("DISPLAY=" + x_.name());
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    client_ = connectToBus(address_);
    ASSERT_NE(client_, nullptr);
  }

  void TearDown() override {
    meter_.kill();
    if (panel_.running()) {
      panel_.terminate();  // it ends its plugin processes itself
      panel_.waitExit(10s);
    }
    panel_.kill();
    if (client_ != nullptr) {
      g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
    bus_.kill();  // the settings service it started leaves with it
  }

  bool owned(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        nullptr);
    if (reply == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has != FALSE;
  }

  // The item the panel's watcher holds, as a bus name.
  std::string registeredItem() {
    GVariant* reply = g_dbus_connection_call_sync(
        client_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return "";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string name;
    if (g_variant_n_children(value) > 0) {
      const char* entry = nullptr;
      g_variant_get_child(value, 0, "&s", &entry);
      name = entry;
      name = name.substr(0, name.find('/'));
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return name;
  }

  TempHome home_;
  XDisplay x_{home_};
  Child bus_;
  Child panel_;
  Child meter_;
  std::string address_;
  std::vector<std::string> env_;
  GDBusConnection* client_ = nullptr;
};

TEST_F(XfcePanel, ShowsTheItemItsMenuAndTheGraphWindow) {
  ASSERT_TRUE(
      panel_.start({"xfce4-panel", "--disable-wm-check"}, env_, home_.path() / "panel.log"));
  ASSERT_TRUE(waitFor([&] { return owned("org.kde.StatusNotifierWatcher"); }, {}, 30s))
      << readFile(home_.path() / "panel.log");
  std::optional<Shot> empty;
  // The panel is drawn once it has placed its plugins; wait until the picture stands still.
  ASSERT_TRUE(waitFor([&] {
    std::optional<Shot> shot = x_.shoot("root");
    const bool still = shot && empty && changedBox(*empty, *shot).empty();
    empty = shot;
    return still;
  }));

  std::vector<std::string> meterEnv = env_;
  meterEnv.push_back("VOSTREL_FRONT=sni");
  // Where it can, the meter counts real traffic, so the pictures taken here show speeds.
  LiveTraffic traffic;
  traffic.start(home_);
  ASSERT_TRUE(
      meter_.start(traffic.wrap({MELVAR_BINARY, "-diagnostics", home_.diagnostics().string()}),
                   meterEnv, home_.path() / "meter.log", {"WAYLAND_DISPLAY"}));
  ASSERT_TRUE(waitFor([&] { return traffic.flowing(home_); }, {}, 60s));

  // The item appears in the panel's tray.
  Box item;
  std::optional<Shot> shown;
  ASSERT_TRUE(waitFor([&] {
    shown = x_.shoot("root");
    if (!shown) return false;
    item = changedBox(*empty, *shown, 0, 28);
    return !item.empty() && item.pixels > 10;
  })) << readFile(home_.path() / "meter.log");
  const fs::path pictures(DESKTOP_PICTURE_DIR);
  EXPECT_TRUE(writeAround(*shown, item, 60, pictures / "sni_xfce_panel.png"));

  // A click on it opens the meter's menu, drawn by the panel.
  x_.run({"xdotool", "mousemove", std::to_string((item.x0 + item.x1) / 2),
          std::to_string((item.y0 + item.y1) / 2), "click", "1"});
  std::optional<Shot> menu;
  Box menuBox;
  ASSERT_TRUE(waitFor([&] {
    menu = x_.shoot("root");
    if (!menu) return false;
    menuBox = changedBox(*shown, *menu, 28);
    return menuBox.pixels > 20000;
  })) << "no menu after the click";
  EXPECT_TRUE(writeAround(*menu, menuBox, 12, pictures / "sni_xfce_menu.png"));

  // Its graph entry opens the graph in a window of its own, drawn by the meter.
  const int graphRow = menuBox.y0 + 41;  // the second row, under the header
  x_.run({"xdotool", "mousemove", std::to_string(menuBox.x0 + 60), std::to_string(graphRow),
          "click", "1"});
  std::optional<Shot> graph;
  ASSERT_TRUE(waitFor([&] {
    graph = x_.shoot("root");
    // Below the panel: the item itself has the graph's colours.
    if (!graph) return false;
    Shot below = *graph;
    std::fill(below.rgb.begin(), below.rgb.begin() + 28 * below.width, 0u);
    return countColour(below, blue) > 30 && countColour(below, orange) > 30;
  })) << "no graph window; the screen is in "
      << (graph &&
                  graph->writePNG(pictures / "xfce_no_graph.png", 0, 0, graph->width, graph->height)
              ? (pictures / "xfce_no_graph.png").string()
              : "no picture");
  EXPECT_TRUE(writeAround(*graph, changedBox(*shown, *graph, 28), 12, pictures / "sni_graph.png"));

  // Escape closes it; the meter goes on and ends in order.
  x_.run({"xdotool", "key", "Escape"});
  ASSERT_TRUE(waitFor([&] {
    std::optional<Shot> after = x_.shoot("root");
    // Below the panel: the item itself has the graph's colours.
    if (!after) return false;
    Shot below = *after;
    std::fill(below.rgb.begin(), below.rgb.begin() + 28 * below.width, 0u);
    return countColour(below, blue) < 10;
  })) << "the graph window stayed";
  // An alert of the model (launch at login cannot be changed: its folder is a file) shows as
  // a dialog of the meter's, and its button closes it.
  std::ofstream(home_.path() / "config" / "autostart") << "not a folder";
  const std::string service = registeredItem();
  ASSERT_FALSE(service.empty());
  GVariant* layout = g_dbus_connection_call_sync(
      client_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  // The launch-at-login row, by its label (the details before it take a row per line).
  gint32 loginId = 0;
  for (gsize i = 0; i < g_variant_n_children(children) && loginId == 0; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* row = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    GVariant* props = g_variant_get_child_value(row, 1);
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label) &&
        std::string(label) == "Запускать при входе в систему") {
      g_variant_get_child(row, 0, "i", &loginId);
    }
    g_variant_unref(props);
    g_variant_unref(row);
  }
  ASSERT_NE(loginId, 0);
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  // Clicked again and again: still one dialog (each click's alert replaces the one showing).
  for (int i = 0; i < 5; ++i) {
    GVariant* clicked = g_dbus_connection_call_sync(
        client_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", loginId, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(clicked, nullptr);
    g_variant_unref(clicked);
  }
  auto dialogs = [&] {
    return x_.run({"xdotool", "search", "--onlyvisible", "--name", "^vostrel$"});
  };
  ASSERT_TRUE(waitFor([&] { return !dialogs().empty(); })) << "no alert dialog";
  // A round trip after the clicks: the meter has shown whatever they were to show.
  GVariant* again = g_dbus_connection_call_sync(
      client_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, 0, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(again, nullptr);
  g_variant_unref(again);
  const std::string open = dialogs();
  EXPECT_EQ(std::count(open.begin(), open.end(), '\n'), 1) << open;
  std::optional<Shot> alert = x_.shoot("root");
  ASSERT_TRUE(alert);
  EXPECT_TRUE(writeAround(*alert, changedBox(*shown, *alert, 28), 12, pictures / "sni_alert.png"));
  const std::string dialog = dialogs().substr(0, dialogs().find('\n'));
  // Its one button spans the foot of the dialog.
  std::istringstream geometry(x_.run({"xdotool", "getwindowgeometry", "--shell", dialog}));
  int width = 0, height = 0;
  for (std::string line; std::getline(geometry, line);) {
    if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
    if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
  }
  ASSERT_GT(height, 30);
  x_.run({"xdotool", "mousemove", "--window", dialog, std::to_string(width / 2),
          std::to_string(height - 15), "click", "1"});
  ASSERT_TRUE(waitFor([&] { return dialogs().empty(); })) << "the alert stayed";

  meter_.terminate();
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(home_.path() / "meter.log");
  EXPECT_EQ(readFile(home_.path() / "meter.log").find("CRITICAL"), std::string::npos)
      << readFile(home_.path() / "meter.log");
}

}  // namespace
}  // namespace melvar::desktop_test
