// The meter in the panels people use, as they install from Debian, at their shipped settings,
// each on a private bus and an Xvfb display of its own: the item appears, and what the panel
// shows of it reads back, by OCR, as the speeds the meter measured at that moment. What each
// panel gives the item (its size on screen, square or wide) is written to panels.txt beside the
// pictures, from which the README's table is made.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "platform/host/linux/desktop/square_title.h"
#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/live_traffic.h"
#include "tests/platform/host/linux/desktop/ocr.h"
#include "tests/platform/host/linux/desktop/x_display.h"

namespace melvar::desktop_test {
namespace {

struct PanelCase {
  const char* name;
  std::vector<std::string> programs;
  // Writes what the panel needs into the test's HOME; returns the commands to start, in order.
  std::function<std::vector<std::vector<std::string>>(const fs::path& home)> setup;
  int top;  // the rows of the screen the panel takes
  int bottom;
  const char* picture;
  // False where the panel scales a picture down itself and the OCR engine misreads what a
  // person reads (XFCE's "1.1M" as "11M"): what it read is recorded, not asserted.
  bool readsByOcr = true;
  // What the meter is started with beyond the session's variables (a forced front).
  std::vector<std::string> meterEnv = {};
  // The panel shows the item's label (the title on one line) instead of its picture.
  bool label = false;
  // The widest run of blank columns inside what the panel shows of the item: the square's
  // none, a title's the spaces between its arrows and numbers.
  int gap = 3;
  // A Wayland compositor instead of an X display, run by `setup` as `kUnprivileged` with its
  // sockets in HOME/run; the screen is what grim shows of its output.
  bool wayland = false;
};

constexpr uid_t kUnprivileged = 65534;

// The values a panel's picture of the item should read as: the square's two values, or the
// wide title's two numbers with their units' first letters.
std::string expectedText(const std::string& title, bool square) {
  const host::desktop::SquareLines lines = host::desktop::squareLines(title);
  if (square) return lines.down + "\n" + lines.up;
  std::string text;
  for (size_t start = 0; start < title.size();) {
    const size_t end = std::min(title.find('\n', start), title.size());
    std::string line = title.substr(start, end - start);
    std::string kept;
    for (char c : line) {
      if ((c >= '0' && c <= '9') || c == '.' || (c >= 'A' && c <= 'Z')) kept += c;
    }
    text += (text.empty() ? "" : "\n") + kept;
    start = end + 1;
  }
  return text;
}

// The wide title's lines begin with an arrow, which the engine, knowing only the characters
// of values, reads as one of them ("4" for "↓") or as nothing: a line that is its expected
// value after one character more reads as that value.
std::string withoutArrows(const std::string& read, const std::string& expected) {
  std::istringstream lines(read), wanted(expected);
  std::string result;
  for (std::string line, value; std::getline(lines, line);) {
    if (std::getline(wanted, value) && line.size() == value.size() + 1 && line.ends_with(value)) {
      line = value;
    }
    result += (result.empty() ? "" : "\n") + line;
  }
  return result;
}

// The item: of the places where two shots differ within rows [top, bottom), leaving out the
// columns of `noise` (a clock), the one with the most changed pixels, places being runs of
// changed columns with at most `gap` unchanged ones in between. Only pixels that showed the
// panel's background before count: what the item's arrival moved or a clock that ticked in
// between is not the item.
Box itemBox(const Shot& a, const Shot& b, int top, int bottom, const Box& noise, int gap) {
  // Each row's background: its commonest colour.
  std::vector<std::uint32_t> ground(static_cast<size_t>(std::max(bottom, 0)), 0);
  for (int y = top; y < bottom && y < a.height; ++y) {
    std::map<std::uint32_t, int> counts;
    for (int x = 0; x < a.width; ++x) ++counts[a.at(x, y)];
    ground[static_cast<size_t>(y)] =
        std::max_element(counts.begin(), counts.end(), [](const auto& l, const auto& r) {
          return l.second < r.second;
        })->first;
  }
  auto changedAt = [&](int x, int y) {
    return a.at(x, y) != b.at(x, y) && a.at(x, y) == ground[static_cast<size_t>(y)];
  };
  std::vector<int> changed(static_cast<size_t>(a.width), 0);
  for (int y = top; y < bottom && y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const bool noisy = !noise.empty() && x >= noise.x0 - 2 && x <= noise.x1 + 2;
      if (!noisy && changedAt(x, y)) ++changed[static_cast<size_t>(x)];
    }
  }
  Box best;
  for (int x = 0; x < a.width;) {
    if (changed[static_cast<size_t>(x)] == 0) {
      ++x;
      continue;
    }
    int end = x, pixels = 0, unchanged = 0;
    for (int i = x; i < a.width && unchanged <= gap; ++i) {
      if (changed[static_cast<size_t>(i)] == 0) {
        ++unchanged;
        continue;
      }
      unchanged = 0;
      end = i;
      pixels += changed[static_cast<size_t>(i)];
    }
    if (pixels > best.pixels) best = Box{x, top, end, bottom - 1, pixels};
    x = end + 1;
  }
  if (best.empty()) return best;
  // Its rows.
  best.y0 = bottom, best.y1 = top - 1;
  for (int y = top; y < bottom && y < a.height; ++y) {
    for (int x = best.x0; x <= best.x1; ++x) {
      if (!changedAt(x, y)) continue;
      best.y0 = std::min(best.y0, y), best.y1 = std::max(best.y1, y);
    }
  }
  return best;
}

// Where the square layout's inks are, within rows [top, bottom): the square, found by its
// colours among the pixels that changed since `before` (a panel's own icons may hold them).
Box inkBox(const Shot& before, const Shot& shot, int top, int bottom) {
  std::vector<host::desktop::Ink> inks;
  for (bool light : {true, false}) {
    inks.push_back(host::desktop::squareInks(light).down);
    inks.push_back(host::desktop::squareInks(light).up);
  }
  Box box{shot.width, shot.height, -1, -1};
  for (int y = top; y < bottom && y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const std::uint32_t p = shot.at(x, y);
      if (p == before.at(x, y)) continue;
      const int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      bool near = false;
      for (const auto& ink : inks) {
        near =
            near || (std::abs(r - ink.red) + std::abs(g - ink.green) + std::abs(b - ink.blue) < 40);
      }
      if (!near) continue;
      box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x), box.y1 = std::max(box.y1, y);
      ++box.pixels;
    }
  }
  return box;
}

class RealPanel : public ::testing::Test {
 protected:
  void TearDown() override {
    meter_.kill();
    for (auto& child : children_) {
      if (child->running()) {
        child->terminate();
        child->waitExit(5s);
      }
      child->kill();
    }
    bus_.kill();
  }

  // `anyUser`: programs of other users may connect too (a compositor that refuses root).
  bool startBus(bool anyUser) {
    const fs::path addressFile = home_.path() / "address";
    std::string config = "--session";
    if (anyUser) {
      std::ofstream(home_.path() / "bus.conf")
          << "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
             "<policy context=\"default\"><allow user=\"*\"/></policy></busconfig>\n";
      config = "--config-file=" + (home_.path() / "bus.conf").string();
    }
    if (!bus_.start({"sh", "-c",
                     "exec dbus-daemon " + config + " --nofork --address=unix:dir=" +
                         home_.path().string() + " --print-address=3 3>" + addressFile.string()},
                    env_, home_.path() / "bus.log")) {
      return false;
    }
    if (!waitFor([&] { return readFile(addressFile).find('\n') != std::string::npos; })) {
      return false;
    }
    std::string address = readFile(addressFile);
    address.erase(address.find('\n'));
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    return true;
  }

  // What a panel showed of the item.
  struct Shown {
    bool square = false;  // the square layout, found by its inks
    std::string read;
  };

  void measure(const PanelCase& panel, Shown* result = nullptr) {
    for (const std::string& program : panel.programs) {
      if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed (scripts/setup)";
    }
    if (!haveXTools() || !haveOcr() || !haveProgram("dbus-daemon")) {
      GTEST_SKIP() << "the X tools, tesseract or dbus-daemon are not installed (scripts/setup)";
    }
    env_ = {"HOME=" + home_.path().string(),
            "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
            "XDG_DATA_HOME=" + (home_.path() / "data").string(),
            "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
            "XDG_RUNTIME_DIR=" + home_.path().string(),
            "NO_AT_BRIDGE=1"};
    // The display first: the bus starts what it activates (MATE's applets) with its own
    // variables, and they need DISPLAY.
    if (!panel.wayland) {
      ASSERT_TRUE(x_.start());
      env_.push_back("DISPLAY=" + x_.name());
    }
    ASSERT_TRUE(startBus(panel.wayland));
    for (const auto& command : panel.setup(home_.path())) {
      children_.push_back(std::make_unique<Child>());
      ASSERT_TRUE(children_.back()->start(command, env_, home_.path() / "panel.log"));
    }
    std::vector<std::string> meterEnv = env_;
    if (panel.wayland) {
      // The compositor's socket, named by path: the meter keeps the test's runtime folder.
      const fs::path run = home_.path() / "run";
      ASSERT_TRUE(waitFor(
          [&] {
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(run, ignored)) {
              const std::string name = entry.path().filename().string();
              if (name.starts_with("wayland-") && !name.ends_with(".lock")) {
                wayland_ = entry.path();
                return true;
              }
            }
            return false;
          },
          {}, 30s))
          << readFile(home_.path() / "panel.log");
      meterEnv.push_back("WAYLAND_DISPLAY=" + wayland_.string());
    }
    // The panel is drawn once it has placed its plugins; wait until its strip changes no more
    // than a clock does. What keeps changing (the clock) is left out of the item's place.
    std::optional<Shot> empty;
    Box noise;
    int still = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          std::this_thread::sleep_for(300ms);
          std::optional<Shot> shot = shoot();
          if (!shot) return false;
          const Box change = empty ? changedBox(*empty, *shot, panel.top, panel.bottom) : Box{};
          still = empty && change.pixels < 400 ? still + 1 : 0;
          if (still > 1 && !change.empty()) {
            noise.x0 = noise.empty() ? change.x0 : std::min(noise.x0, change.x0);
            noise.x1 = std::max(noise.x1, change.x1);
          }
          empty = shot;
          return still >= 4;
        },
        {}, 30s))
        << readFile(home_.path() / "panel.log");

    LiveTraffic traffic;
    traffic.start(home_);
    meterEnv.insert(meterEnv.end(), panel.meterEnv.begin(), panel.meterEnv.end());
    ASSERT_TRUE(
        meter_.start(traffic.wrap({VOSTREL_BINARY, "-diagnostics", home_.diagnostics().string()}),
                     meterEnv, home_.path() / "meter.log", {"WAYLAND_DISPLAY", "VOSTREL_FRONT"}));
    ASSERT_TRUE(waitFor([&] { return traffic.flowing(home_); }, {}, 60s));

    // The item, read while it holds still between two readings of the meter: the panel may
    // draw a reading a moment after the meter took it.
    const fs::path pictures(DESKTOP_PICTURE_DIR);
    Box item;
    std::optional<Shot> shown;
    std::string read, expected;
    bool square = false;
    int w = 0, h = 0;
    waitFor(
        [&] {
          const auto before = home_.records();
          shown = shoot();
          const auto after = home_.records();
          if (!shown || before.empty() || after.size() != before.size()) return false;
          item = inkBox(*empty, *shown, panel.top, panel.bottom);
          if (result != nullptr) result->square = item.pixels > 10;
          if (item.pixels <= 10)
            item = itemBox(*empty, *shown, panel.top, panel.bottom, noise, panel.gap);
          if (item.empty() || item.pixels <= 10) return false;
          w = item.x1 - item.x0 + 1;
          h = item.y1 - item.y0 + 1;
          // The square layout's ink is about as wide as tall; the wide title's three times.
          square = w < 2 * h;
          Screen screen{w + 4, h + 4, {}};
          for (int y = item.y0 - 2; y < item.y1 + 3; ++y) {
            for (int x = item.x0 - 2; x < item.x1 + 3; ++x) {
              screen.rgb.push_back(shown->at(std::clamp(x, 0, shown->width - 1),
                                             std::clamp(y, 0, shown->height - 1)));
            }
          }
          read = asValues(readText(screen, std::max(1, 160 / std::max(w, h)),
                                   pictures / (std::string(panel.name) + "_ocr.png")));
          expected = expectedText(after.back()["Title"], square);
          if (panel.label) {
            // One line in the panel's font, its arrows read as letters: the values in it, one
            // a line as in the title.
            std::string values;
            const std::regex value("[0-9]+(\\.[0-9]+)?[KMGTPE]?B");
            for (std::sregex_iterator i(read.begin(), read.end(), value), end; i != end; ++i) {
              values += (values.empty() ? "" : "\n") + i->str();
            }
            read = values;
          }
          if (!square) read = withoutArrows(read, expected);
          if (panel.label) {
            std::erase(expected, '\n');
            std::erase(read, '\n');
          }
          // Where the engine misreads what a person reads, a reading with both lines will do:
          // waiting for the right one would only wait out the limit.
          return read == expected || (!panel.readsByOcr && read.find('\n') != std::string::npos);
        },
        {}, 30s);
    const fs::path screenFile = pictures / (std::string(panel.name) + "_screen.png");
    if (shown) shown->writePNG(screenFile, 0, 0, shown->width, shown->height);
    ASSERT_TRUE(shown && !item.empty())
        << "no item in the panel (the screen is in " << screenFile.string()
        << "): " << readFile(home_.path() / "meter.log") << readFile(home_.path() / "panel.log");
    // The panel's strip around the item, for the README.
    const int x0 = std::max(0, item.x0 - 60);
    const int x1 = std::min(shown->width - 1, item.x1 + 60);
    EXPECT_TRUE(shown->writePNG(pictures / panel.picture, x0, panel.top, x1 - x0 + 1,
                                panel.bottom - panel.top));
    auto oneLine = [](std::string text) {
      std::replace(text.begin(), text.end(), '\n', '/');
      return text;
    };
    std::ofstream(pictures / "panels.txt", std::ios::app)
        << panel.name << ": ink " << w << "x" << h << " px (" << (square ? "square" : "wide")
        << "), read \"" << oneLine(read) << "\" for \"" << oneLine(expected) << "\"\n";
    if (result != nullptr) result->read = read;
    if (panel.readsByOcr) {
      EXPECT_EQ(read, expected) << panel.name << ": the speeds cannot be read in the panel";
    }
    meter_.terminate();
    EXPECT_EQ(meter_.waitExit(), 0) << readFile(home_.path() / "meter.log");
  }

  // The whole screen: the X display's, or the compositor's output.
  std::optional<Shot> shoot() {
    if (wayland_.empty()) return x_.shoot("root");
    const fs::path file = home_.path() / "shot.ppm";
    std::error_code ignored;
    fs::remove(file, ignored);
    Child grim;
    if (!grim.start({"grim", "-t", "ppm", file.string()},
                    {"WAYLAND_DISPLAY=" + wayland_.string(),
                     "XDG_RUNTIME_DIR=" + wayland_.parent_path().string()},
                    home_.path() / "grim.log")) {
      return std::nullopt;
    }
    grim.waitExit();
    return parsePpm(readFile(file));
  }

  TempHome home_;
  fs::path wayland_;  // the compositor's socket
  XDisplay x_{home_};
  Child bus_;
  Child meter_;
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<std::string> env_;
};

// tint2 with its shipped configuration (a 30-pixel panel along the bottom, tray icons forced
// to 24-pixel squares) under openbox: an XEmbed tray, no watcher.
TEST_F(RealPanel, Tint2ShowsTheSpeedsInItsSquare) {
  measure({"tint2",
           {"tint2", "openbox"},
           [](const fs::path&) -> std::vector<std::vector<std::string>> {
             return {{"openbox"}, {"tint2"}};
           },
           670,
           700,
           "panel_tint2.png"});
}

// LXQt's panel with its shipped configuration (status notifier and tray along the bottom): a
// StatusNotifierItem.
TEST_F(RealPanel, LxqtPanelShowsTheSpeedsInItsSquare) {
  measure({"lxqt",
           {"lxqt-panel"},
           [](const fs::path& home) -> std::vector<std::vector<std::string>> {
             // Where a session's XDG_CONFIG_DIRS would find the shipped configuration.
             fs::create_directories(home / "config" / "lxqt");
             std::error_code ignored;
             fs::copy_file("/usr/share/lxqt/panel.conf", home / "config" / "lxqt" / "panel.conf",
                           ignored);
             return {{"lxqt-panel"}};
           },
           668,
           700,
           "panel_lxqt.png"});
}

// XFCE's panel with the configuration it ships (dark mode, a 26-pixel panel along the top whose
// tray makes icons 16-pixel squares): a StatusNotifierItem by default.
TEST_F(RealPanel, XfcePanelShowsTheSpeedsInItsSquare) {
  Shown shown;
  measure({"xfce",
           {"xfce4-panel"},
           [](const fs::path& home) -> std::vector<std::vector<std::string>> {
             const fs::path channel = home / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
             fs::create_directories(channel);
             std::error_code ignored;
             fs::copy_file("/etc/xdg/xfce4/panel/default.xml", channel / "xfce4-panel.xml",
                           ignored);
             return {{"xfce4-panel", "--disable-wm-check"}};
           },
           0,
           26,
           "panel_xfce.png",
           false},
          &shown);
  // It takes the square layout (the largest picture on offer, scaled to its icon size), and
  // what the engine reads of it has both lines.
  EXPECT_TRUE(shown.square);
  EXPECT_NE(shown.read.find('\n'), std::string::npos) << shown.read;
}

// MATE's panel as it starts with no settings: its default layout, a 24-pixel panel along the
// top whose notification area applet (started over the bus) hosts both kinds of item.
std::vector<std::vector<std::string>> mateSetup(const fs::path&) {
  return {{"mate-panel"}};
}

TEST_F(RealPanel, MatePanelShowsTheSpeeds) {
  Shown shown;
  measure({"mate", {"mate-panel"}, mateSetup, 0, 24, "panel_mate.png", true, {}, true, 12}, &shown);
}

TEST_F(RealPanel, MatePanelShowsTheSpeedsDocked) {
  Shown shown;
  measure({"mate_xembed",
           {"mate-panel"},
           mateSetup,
           0,
           24,
           "panel_mate_xembed.png",
           true,
           {"VOSTREL_FRONT=xembed"},
           false,
           12},
          &shown);
}

// sway on its headless backend with waybar as its bar, both at their shipped settings (waybar's
// tray along the top, 16-pixel icons on its blue): a StatusNotifierItem on Wayland, waybar
// being the watcher. sway refuses to start as root, so it runs as an unprivileged user, in a
// runtime folder of its own.
TEST_F(RealPanel, WaybarOnSwayShowsTheSpeedsInItsSquare) {
  Shown shown;
  measure({"waybar",
           {"sway", "waybar", "grim", "setpriv"},
           [](const fs::path& home) -> std::vector<std::vector<std::string>> {
             const fs::path run = home / "run";
             fs::create_directories(run);
             EXPECT_EQ(chown(run.c_str(), kUnprivileged, kUnprivileged), 0);
             fs::permissions(run, fs::perms::owner_all);
             // The bus's socket is in HOME: the user may pass through to it.
             fs::permissions(home, fs::perms::others_exec, fs::perm_options::add);
             std::ofstream(run / "sway.conf") << "bar {\n  swaybar_command waybar\n}\n";
             const std::string id = std::to_string(kUnprivileged);
             return {{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "env",
                      "HOME=" + run.string(), "XDG_RUNTIME_DIR=" + run.string(),
                      "XDG_CONFIG_HOME=" + (run / "config").string(),
                      "XDG_CACHE_HOME=" + (run / "cache").string(),
                      "XDG_DATA_HOME=" + (run / "data").string(), "WLR_BACKENDS=headless",
                      "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "sway", "-c",
                      (run / "sway.conf").string()}};
           },
           0,
           30,
           "panel_waybar.png",
           false,
           {},
           false,
           3,
           true},
          &shown);
  // It takes the largest picture on offer (the 96-pixel square) and scales it to its icon
  // size; what the engine reads of it has both lines.
  EXPECT_TRUE(shown.square);
  EXPECT_NE(shown.read.find('\n'), std::string::npos) << shown.read;
}

}  // namespace
}  // namespace melvar::desktop_test
