// The pictures the README shows: the meter docked in trayer on a dark and on a light panel,
// counting real traffic (live_traffic.h). Each panel's picture must read: ink that stands out
// from the window's background.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/live_traffic.h"
#include "tests/platform/host/linux/desktop/x_display.h"

namespace melvar::desktop_test {
namespace {

TEST(PanelPictures, TheItemReadsOnADarkAndALightPanelWithLiveTraffic) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!haveXTools() || !haveProgram("trayer") || !haveProgram("python3") || !haveProgram("ip"))
    GTEST_SKIP() << "needs Xvfb, the X tools, trayer, python3 and ip (scripts/setup)";
  TempHome home;
  XDisplay x(home);
  ASSERT_TRUE(x.start());
  LiveTraffic traffic;
  ASSERT_TRUE(traffic.start(home)) << "ip netns is not available";

  struct Panel {
    const char* name;
    const char* tint;   // trayer's background
    const char* theme;  // the person's GTK theme
    bool dark;
  } panels[] = {
      {"panel_dark.png", "0x202124", "Adwaita:dark", true},
      {"panel_light.png", "0xf0f0f0", "Adwaita", false},
  };
  for (const Panel& panel : panels) {
    SCOPED_TRACE(panel.name);
    TempHome meterHome;
    Child tray, meter;
    ASSERT_TRUE(tray.start(
        {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
         "--transparent", "true", "--alpha", "0", "--tint", panel.tint, "--padding", "12"},
        {"DISPLAY=" + x.name()}, home.log()));
    // The display's socket is a file, which the namespace does not hide.
    ASSERT_TRUE(meter.start(
        traffic.wrap({MELVAR_BINARY, "-diagnostics", meterHome.diagnostics().string()}),
        {"HOME=" + meterHome.path().string(), "DISPLAY=" + x.name(), "VOSTREL_FRONT=xembed",
         "NO_AT_BRIDGE=1", std::string("GTK_THEME=") + panel.theme},
        meterHome.log(), {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}));
    // Two readings with traffic both ways, counted on wg0.
    ASSERT_TRUE(waitFor([&] { return traffic.flowing(meterHome); }, {}, 60s))
        << readFile(meterHome.log()) << readFile(home.path() / "client.log");
    std::string window;
    ASSERT_TRUE(waitFor([&] {
      std::istringstream ids(x.run({"xdotool", "search", "--name", "^vostrel$"}));
      for (std::string id; std::getline(ids, id);) {
        if (x.run({"xwininfo", "-id", id}).find("IsViewable") != std::string::npos) {
          window = id;
          return true;
        }
      }
      return false;
    })) << readFile(meterHome.log());
    // A tick for the tray to settle, then the picture: the docked window must read.
    std::optional<Shot> item;
    ASSERT_TRUE(waitFor([&] {
      item = x.shoot(window);
      if (!item) return false;
      const int ink = countColour(
          *item, panel.dark ? +[](int r, int g, int b) { return r + g + b > 3 * 150; }
                            : +[](int r, int g, int b) { return r + g + b < 3 * 110; });
      const int ground = countColour(
          *item, panel.dark ? +[](int r, int g, int b) { return r + g + b < 3 * 80; }
                            : +[](int r, int g, int b) { return r + g + b > 3 * 170; });
      return ink > 40 && ground > item->width * item->height / 2;
    })) << "the item does not stand out on "
        << panel.name << ": "
        << (item ? std::to_string(item->width) + "x" + std::to_string(item->height) : "no shot")
        << (item && item->writePNG(fs::path(DESKTOP_PICTURE_DIR) / "item.png", 0, 0, item->width,
                                   item->height)
                ? " (its picture: item.png)"
                : "");
    const std::string info = x.run({"xwininfo", "-id", window});
    auto field = [&](const std::string& key) {
      const size_t at = info.find(key);
      return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + key.size());
    };
    std::optional<Shot> screen = x.shoot("root");
    ASSERT_TRUE(screen);
    Box box{field("Absolute upper-left X:"), 0,
            field("Absolute upper-left X:") + field("Width:") - 1, 27};
    EXPECT_TRUE(writeAround(*screen, box, 40, fs::path(DESKTOP_PICTURE_DIR) / panel.name));
    meter.terminate();
    EXPECT_EQ(meter.waitExit(), 0) << readFile(meterHome.log());
    tray.kill();
  }
}

}  // namespace
}  // namespace melvar::desktop_test
