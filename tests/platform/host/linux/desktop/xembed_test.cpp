// The meter docked in a real XEmbed tray (trayer) on an Xvfb display: the docked window shows
// the model's picture pixel for pixel, a synthesized click opens the menu with the graph drawn
// in it, and Ctrl+Q from the open menu ends the meter in order.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/live_traffic.h"
#include "tests/platform/host/linux/desktop/model_picture.h"
#include "tests/platform/host/linux/desktop/x_display.h"

namespace melvar::desktop_test {
namespace {

class XembedTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveXTools() || !haveProgram("trayer")) {
      GTEST_SKIP() << "Xvfb, trayer, xwd, xdotool or xwininfo is not installed (scripts/setup "
                      "installs xvfb, trayer, x11-apps, xdotool, x11-utils)";
    }
    ASSERT_TRUE(x_.start()) << readFile(home_.path() / "xvfb.log");
    display_ = x_.name();
  }

  void TearDown() override {
    meter_.kill();
    tray_.kill();
  }

  std::string run(const std::vector<std::string>& argv) { return x_.run(argv); }
  std::optional<Shot> shoot(const std::string& window) { return x_.shoot(window); }

  // The meter's window in the tray: the mapped one of its windows named "vostrel".
  std::string dockedWindow() {
    std::istringstream ids(run({"xdotool", "search", "--name", "^vostrel$"}));
    for (std::string id; std::getline(ids, id);) {
      const std::string info = run({"xwininfo", "-id", id});
      if (info.find("IsViewable") != std::string::npos) return id;
    }
    return "";
  }

  fs::path meterLog() const { return home_.path() / "meter.log"; }

  TempHome home_;
  XDisplay x_{home_};
  Child tray_;
  Child meter_;
  std::string display_;
};

TEST_F(XembedTray, DocksShowsThePictureAndOpensTheMenuWithTheGraph) {
  // Where it can, the meter counts real traffic, so the pictures taken here show speeds.
  LiveTraffic traffic;
  traffic.start(home_);
  // The meter comes first: the tray that appears later is picked up.
  ASSERT_TRUE(
      meter_.start(traffic.wrap({MELVAR_BINARY, "-diagnostics", home_.diagnostics().string()}),
                   {"HOME=" + home_.path().string(), "DISPLAY=" + display_, "VOSTREL_FRONT=xembed",
                    "NO_AT_BRIDGE=1"},
                   meterLog(), {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}));
  ASSERT_TRUE(waitFor([&] { return !home_.records().empty(); })) << readFile(meterLog());
  ASSERT_TRUE(tray_.start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                           "--height", "24", "--transparent", "false", "--SetDockType", "true"},
                          {"DISPLAY=" + display_}, home_.log()));
  std::string window;
  ASSERT_TRUE(waitFor([&] { return !(window = dockedWindow()).empty(); })) << readFile(home_.log());

  // Pixel for pixel the model's picture, centred in a window W + 6 wide, in the tray's colours.
  bool compared = false;
  for (int attempt = 0; attempt < 10 && !compared; ++attempt) {
    const std::string before = home_.records().back()["Title"];
    std::optional<Shot> shot = shoot(window);
    ASSERT_TRUE(shot) << "xwd gave no picture";
    if (home_.records().back()["Title"] != before) continue;  // the title moved under us
    const ModelPicture expected = modelPicture(before, 1);
    ASSERT_EQ(shot->width, expected.width + 6);
    ASSERT_GE(shot->height, expected.height);
    const int x0 = (shot->width - expected.width) / 2;
    const int y0 = (shot->height - expected.height) / 2;
    const std::uint32_t background = shot->at(0, 0);
    // The ink, from the most opaque pixel of the drawing.
    int ax = 0, ay = 0;
    for (int y = 0; y < expected.height; ++y) {
      for (int x = 0; x < expected.width; ++x) {
        if (expected.alpha(x, y) > expected.alpha(ax, ay)) ax = x, ay = y;
      }
    }
    const int amax = expected.alpha(ax, ay);
    ASSERT_GT(amax, 200) << "the title has no solid pixel";
    std::optional<std::uint32_t> ink = 0;
    for (int shift : {16, 8, 0}) {
      const int bg = (background >> shift) & 255;
      const int seen = (shot->at(x0 + ax, y0 + ay) >> shift) & 255;
      const int fg = std::clamp(bg + ((seen - bg) * 255 + amax / 2) / amax, 0, 255);
      *ink |= static_cast<std::uint32_t>(fg) << shift;
    }
    ASSERT_NE(*ink, background);
    int worst = 0;
    for (int y = 0; y < expected.height; ++y) {
      for (int x = 0; x < expected.width; ++x) {
        const int a = expected.alpha(x, y);
        for (int shift : {16, 8, 0}) {
          const int bg = (background >> shift) & 255, fg = (*ink >> shift) & 255;
          const int want = (bg * (255 - a) + fg * a + 127) / 255;
          const int got = (shot->at(x0 + x, y0 + y) >> shift) & 255;
          worst = std::max(worst, std::abs(want - got));
        }
      }
    }
    EXPECT_LE(worst, 3) << "the docked picture differs from the model's rendering";
    compared = true;
  }
  ASSERT_TRUE(compared) << "the title never stood still";

  // A click opens the menu: the graph, in the panels' blue and orange, appears.
  ASSERT_TRUE(waitFor([&] { return traffic.flowing(home_); }, {}, 60s));
  std::optional<Shot> closed = shoot("root");
  ASSERT_TRUE(closed);
  const int blueBefore = countColour(*closed, blue);
  const int orangeBefore = countColour(*closed, orange);
  run({"xdotool", "mousemove", "--window", window, "5", "5", "click", "1"});
  std::optional<Shot> open;
  ASSERT_TRUE(waitFor([&] {
    open = shoot("root");
    return open && countColour(*open, blue) > blueBefore + 30 &&
           countColour(*open, orange) > orangeBefore + 30;
  })) << "no graph on screen after the click";
  // For people: the tray and the open menu, as they were.
  const fs::path pictures = fs::path(DESKTOP_PICTURE_DIR);
  EXPECT_TRUE(writeAround(*open, changedBox(*closed, *open), 12, pictures / "xembed_menu.png"));

  // The graph is redrawn while the menu stays open: the next reading is the first with a speed,
  // and its panels' current values replace the dashes of the launch reading.
  const Box menu = changedBox(*closed, *open);
  const size_t readings = home_.records().size();
  ASSERT_TRUE(waitFor([&] { return home_.records().size() > readings; }, {}, 30s));
  ASSERT_TRUE(waitFor([&] {
    std::optional<Shot> later = shoot("root");
    return later && !changedBox(*open, *later, menu.y0, std::min(menu.y1, menu.y0 + 300)).empty();
  })) << "the open menu's graph was not redrawn";

  // Ctrl+Q, shown beside the quit item, works from the open menu.
  run({"xdotool", "key", "ctrl+q"});
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(meterLog());
  EXPECT_TRUE(fs::exists(home_.usageFile()));
  // GTK was never handed anything it had to refuse.
  EXPECT_EQ(readFile(meterLog()).find("CRITICAL"), std::string::npos) << readFile(meterLog());
}

// The menu's submenu arrow and marks are symbolic icons, which GTK's theme names as SVGs: to
// recolour one GTK maps its SVG loader, librsvg, libxml2 and ICU (about 10 MiB resident) and
// keeps them. The meter draws the same pictures from PNGs: after the menu and its submenu have
// shown, none of those is mapped, and the arrow is still there.
TEST_F(XembedTray, TheMenuShowsItsArrowAndMarksWithoutTheSvgLoader) {
  // GTK's own theme at scale 1, whatever the environment running the test says.
  ASSERT_TRUE(meter_.start({MELVAR_BINARY, "-diagnostics", home_.diagnostics().string()},
                           {"HOME=" + home_.path().string(), "DISPLAY=" + display_,
                            "VOSTREL_FRONT=xembed", "NO_AT_BRIDGE=1"},
                           meterLog(),
                           {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",
                            "XDG_CONFIG_DIRS", "GTK_THEME", "GDK_SCALE", "GDK_DPI_SCALE"}));
  ASSERT_TRUE(tray_.start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                           "--height", "24", "--transparent", "false"},
                          {"DISPLAY=" + display_}, home_.log()));
  std::string window;
  ASSERT_TRUE(waitFor([&] { return !(window = dockedWindow()).empty(); })) << readFile(home_.log());
  ASSERT_TRUE(waitFor([&] { return !home_.records().empty(); }, {}, 30s)) << readFile(meterLog());
  const auto mapped = [&] {
    return readFile(fs::path("/proc") / std::to_string(meter_.pid()) / "maps");
  };
  ASSERT_NE(mapped().find("libgtk-3"), std::string::npos) << "not the meter's own maps";

  std::optional<Shot> closed = shoot("root");
  ASSERT_TRUE(closed);
  run({"xdotool", "mousemove", "--window", window, "5", "5", "click", "1"});
  std::optional<Shot> open;
  Box menu;
  ASSERT_TRUE(waitFor(
      [&] {
        open = shoot("root");
        if (!open) return false;
        menu = changedBox(*closed, *open, 30);  // below the tray
        return menu.x1 - menu.x0 > 100 && menu.y1 - menu.y0 > 100;
      },
      {}, 30s))
      << "no menu after the click";
  // The right edge of the menu holds the submenu's arrow and, below it, the quit row's key:
  // two marks taller than a separator line.
  std::optional<Shot> settled;
  int marks = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        settled = shoot("root");
        if (!settled || !changedBox(*open, *settled, menu.y0, menu.y1 + 1).empty()) {
          open = settled;  // still being drawn
          return false;
        }
        const std::uint32_t ground = settled->at(menu.x1 - 3, menu.y0 + 3);
        marks = 0;
        int run = 0;
        for (int y = menu.y0; y <= menu.y1 + 1; ++y) {
          bool ink = false;
          for (int x = menu.x1 - 40; x < menu.x1 - 3 && y <= menu.y1; ++x) {
            ink = ink || settled->at(x, y) != ground;
          }
          if (ink) {
            ++run;
          } else {
            if (run > 4) ++marks;
            run = 0;
          }
        }
        return true;
      },
      {}, 30s));
  EXPECT_GE(marks, 2) << "no arrow at the submenu's row";

  // Into the submenu: its first row that can be chosen is the interval row, whose submenu shows
  // the current interval's mark.
  for (const char* key : {"Down", "Down", "Right"}) run({"xdotool", "key", key});
  ASSERT_TRUE(waitFor(
      [&] {
        std::optional<Shot> now = shoot("root");
        if (!now) return false;
        const Box changed = changedBox(*settled, *now, 30);
        return !changed.empty() && changed.x0 < menu.x0 - 20;  // a menu left of the menu
      },
      {}, 30s))
      << "the submenu did not open";
  const std::string maps = mapped();
  EXPECT_EQ(maps.find("libpixbufloader-svg"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("librsvg"), std::string::npos) << maps;
  run({"xdotool", "key", "Escape"});
  run({"xdotool", "key", "Escape"});
  EXPECT_TRUE(meter_.running());
  EXPECT_EQ(readFile(meterLog()).find("CRITICAL"), std::string::npos) << readFile(meterLog());
}

TEST_F(XembedTray, ATrayThatRestartsGetsTheItemBack) {
  auto startTray = [&] {
    return tray_.start(
        {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
        {"DISPLAY=" + display_}, home_.log());
  };
  // In a tray: its window's parent is not the root window.
  auto inTray = [&](const std::string& window) {
    const std::string tree = run({"xwininfo", "-tree", "-id", window});
    const std::string root = run({"xwininfo", "-root"});
    const auto id = [](const std::string& text, const std::string& key) {
      const size_t at = text.find(key);
      return at == std::string::npos ? std::string() : text.substr(at + key.size(), 10);
    };
    const std::string parent = id(tree, "Parent window id: ");
    return !parent.empty() && parent.rfind("0x0 ", 0) != 0 &&
           parent.substr(0, parent.find(' ')) !=
               id(root, "Window id: ").substr(0, id(root, "Window id: ").find(' '));
  };
  ASSERT_TRUE(startTray());
  ASSERT_TRUE(meter_.start({MELVAR_BINARY, "-diagnostics", home_.diagnostics().string()},
                           {"HOME=" + home_.path().string(), "DISPLAY=" + display_,
                            "VOSTREL_FRONT=xembed", "NO_AT_BRIDGE=1"},
                           meterLog(),
                           {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}));
  std::string window;
  ASSERT_TRUE(waitFor([&] { return !(window = dockedWindow()).empty() && inTray(window); }))
      << readFile(meterLog());

  tray_.kill();  // the panel crashes
  ASSERT_TRUE(waitFor([&] {
    const std::string now = dockedWindow();
    return now.empty() || !inTray(now);
  }));
  ASSERT_TRUE(startTray());  // and comes back
  ASSERT_TRUE(waitFor([&] { return !(window = dockedWindow()).empty() && inTray(window); }))
      << "not docked again: " << readFile(meterLog());
  EXPECT_TRUE(meter_.running());
  meter_.terminate();
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(meterLog());
  EXPECT_EQ(readFile(meterLog()).find("CRITICAL"), std::string::npos) << readFile(meterLog());
}

TEST_F(XembedTray, ADisplayThatGoesAwayEndsTheMeterInOrder) {
  ASSERT_TRUE(tray_.start(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
      {"DISPLAY=" + display_}, home_.log()));
  ASSERT_TRUE(meter_.start({MELVAR_BINARY, "-diagnostics", home_.diagnostics().string()},
                           {"HOME=" + home_.path().string(), "DISPLAY=" + display_,
                            "VOSTREL_FRONT=xembed", "NO_AT_BRIDGE=1"},
                           meterLog(),
                           {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}));
  ASSERT_TRUE(waitFor([&] { return !dockedWindow().empty(); }))
      << readFile(meterLog()) << readFile(home_.log());
  const size_t records = home_.records().size();
  x_.kill();
  // A last reading and the save, as at any quit, instead of the toolkit's own abrupt exit.
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(meterLog());
  EXPECT_TRUE(fs::exists(home_.usageFile()));
  EXPECT_GT(home_.records().size(), records);
}

}  // namespace
}  // namespace melvar::desktop_test
