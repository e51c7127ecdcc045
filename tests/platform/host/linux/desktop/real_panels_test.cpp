// The meter in the panels people use, as they install from Debian, at their shipped settings,
// each on a private bus and an Xvfb display of its own: the item appears, and what the panel
// shows of it reads back, by OCR, as the speeds the meter measured at that moment. What each
// panel gives the item (its size on screen, square or wide) is written to panels.txt beside the
// pictures, from which the README's table is made.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "platform/host/linux/desktop/square_title.h"
#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/live_traffic.h"
#include "tests/platform/host/linux/desktop/ocr.h"
#include "tests/platform/host/linux/desktop/virtual_pointer.h"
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
  // A command run (with the session's variables) until it succeeds, before the panel is
  // looked at: a shell that opens in an overview of its own, closed by it.
  std::vector<std::string> ready = {};
  // False where the engine misses whole characters of the picture now and then, even where
  // a person reads it (waybar's "154K" as "54"): a reading with both lines is taken as the
  // item's showing the meter's.
  bool readsWhole = true;
};

constexpr uid_t kUnprivileged = 65534;

// The values a panel's picture of the item should read as: the square's two values, or the
// wide title's two numbers with their units' first letters.
std::string expectedText(std::string title, bool square) {
  const host::desktop::SquareLines lines = host::desktop::squareLines(title);
  if (square) return lines.down + "\n" + lines.up;
  // The volumes' units are Cyrillic ("МиБ"): their capitals look like, and read as, Latin ones.
  for (const auto& [cyrillic, latin] :
       {std::pair{"К", "K"}, std::pair{"М", "M"}, std::pair{"Г", "G"}, std::pair{"Т", "T"},
        std::pair{"П", "P"}, std::pair{"Б", "B"}}) {
    for (size_t at = title.find(cyrillic); at != std::string::npos; at = title.find(cyrillic)) {
      title.replace(at, std::string(cyrillic).size(), latin);
    }
  }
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
// colours among the pixels that changed since `before` (a panel's own icons may hold them), as
// the run of columns that holds both lines' inks (another item's light text may hold one).
Box inkBox(const Shot& before, const Shot& shot, int top, int bottom) {
  auto distance = [](std::uint32_t p, std::uint32_t q) {
    int sum = 0;
    for (int shift : {16, 8, 0}) sum += std::abs(int((p >> shift) & 255) - int((q >> shift) & 255));
    return sum;
  };
  auto near = [&](std::uint32_t p, host::desktop::Ink ink) {
    return distance(p, (std::uint32_t{ink.red} << 16) | (std::uint32_t{ink.green} << 8) |
                           std::uint32_t{ink.blue}) < 40;
  };
  struct Column {
    int down = 0, up = 0, y0 = 0, y1 = -1;
  };
  std::vector<Column> columns(static_cast<size_t>(shot.width));
  for (int y = top; y < bottom && y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const std::uint32_t p = shot.at(x, y);
      if (p == before.at(x, y)) continue;
      Column& c = columns[static_cast<size_t>(x)];
      const int was = c.down + c.up;
      for (bool light : {true, false}) {
        const host::desktop::SquareInks inks = host::desktop::squareInks(light);
        c.down += near(p, inks.down);
        c.up += near(p, inks.up);
      }
      if (c.down + c.up == was) continue;
      c.y0 = was == 0 ? y : c.y0;
      c.y1 = y;
    }
  }
  Box box{shot.width, shot.height, -1, -1};
  for (int x = 0; x < shot.width;) {
    if (columns[static_cast<size_t>(x)].down + columns[static_cast<size_t>(x)].up == 0) {
      ++x;
      continue;
    }
    Box run{x, shot.height, x, -1};
    int down = 0, up = 0;
    for (int i = x; i < shot.width && i <= run.x1 + 4; ++i) {
      const Column& c = columns[static_cast<size_t>(i)];
      if (c.down + c.up == 0) continue;
      run.x1 = i;
      run.y0 = std::min(run.y0, c.y0), run.y1 = std::max(run.y1, c.y1);
      down += c.down, up += c.up;
    }
    run.pixels = down + up;
    if (down > 0 && up > 0 && run.pixels > box.pixels) box = run;
    x = run.x1 + 1;
  }
  // A host that scales the square down blends most of its ink with the panel (waybar's 16-pixel
  // icons keep a few pixels of it): the square is then all that stands out from the panel
  // around those few (a panel's own shading differs from it a little), across gaps of up to two
  // pixels.
  if (box.pixels < 4) return Box{};
  // The panel's colour there: the commonest on a ring three pixels out from those few.
  std::map<std::uint32_t, int> counts;
  for (int y = std::max(top, box.y0 - 3); y <= box.y1 + 3 && y < bottom && y < shot.height; ++y) {
    for (int x = std::max(0, box.x0 - 3); x <= box.x1 + 3 && x < shot.width; ++x) {
      if (x == box.x0 - 3 || x == box.x1 + 3 || y == box.y0 - 3 || y == box.y1 + 3) {
        ++counts[shot.at(x, y)];
      }
    }
  }
  const std::uint32_t ground =
      std::max_element(counts.begin(), counts.end(), [](const auto& l, const auto& r) {
        return l.second < r.second;
      })->first;
  for (bool grew = true; grew;) {
    grew = false;
    for (int y = std::max(top, box.y0 - 2); y <= box.y1 + 2 && y < bottom && y < shot.height; ++y) {
      for (int x = std::max(0, box.x0 - 2); x <= box.x1 + 2 && x < shot.width; ++x) {
        const bool inside = x >= box.x0 && x <= box.x1 && y >= box.y0 && y <= box.y1;
        // Only what the item changed: a panel's own gradient stands out from that colour too.
        if (inside || shot.at(x, y) == before.at(x, y) || distance(shot.at(x, y), ground) < 30)
          continue;
        box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x), box.y1 = std::max(box.y1, y);
        grew = true;
      }
    }
  }
  box.pixels = 0;
  for (int y = box.y0; y <= box.y1; ++y) {
    for (int x = box.x0; x <= box.x1; ++x) box.pixels += shot.at(x, y) != before.at(x, y);
  }
  return box;
}

// Whether rows [top, bottom) of `shot` are all one colour.
bool uniform(const Shot& shot, int top, int bottom) {
  for (int y = std::max(top, 0); y < bottom && y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      if (shot.at(x, y) != shot.at(0, top)) return false;
    }
  }
  return true;
}

// Where the graph's row of the item's menu is (below).
int graphRowAt(const Shot& shot, const Box& box);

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

  // The session, the panel drawn and the meter counting live traffic. Callers check
  // HasFatalFailure() and IsSkipped() after it.
  void start(const PanelCase& panel) {
    panelTop_ = panel.top;
    panelBottom_ = panel.bottom;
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
      // The pointer, resting before the panel is looked at: the compositor draws it, so where
      // it rests is part of every shot.
      std::optional<Shot> screen;
      ASSERT_TRUE(waitFor([&] { return (screen = shoot()).has_value(); }, {}, 30s));
      screenWidth_ = screen->width, screenHeight_ = screen->height;
      ASSERT_TRUE(pointer_.connect(wayland_, screenWidth_, screenHeight_));
      restPointer();
    }
    if (!panel.ready.empty()) {
      ASSERT_TRUE(waitFor(
          [&] {
            Child ready;
            if (!ready.start(panel.ready, env_, home_.path() / "ready.log")) return false;
            if (ready.waitExit() == 0) return true;
            std::this_thread::sleep_for(200ms);
            return false;
          },
          {}, 60s))
          << readFile(home_.path() / "panel.log");
    }
    // The panel is drawn once it has placed its plugins; wait until its strip changes no more
    // than a clock does. What keeps changing (the clock) is left out of the item's place.
    std::optional<Shot>& empty = empty_;
    Box& noise = noise_;
    int still = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          std::this_thread::sleep_for(300ms);
          std::optional<Shot> shot = shoot();
          if (!shot) return false;
          // A strip of one colour is a panel not drawn yet (Plasma's shell takes seconds).
          if (uniform(*shot, panel.top, panel.bottom)) return false;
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

    traffic_.start(home_);
    meterEnv.insert(meterEnv.end(), panel.meterEnv.begin(), panel.meterEnv.end());
    ASSERT_TRUE(
        meter_.start(traffic_.wrap({MELVAR_BINARY, "-diagnostics", home_.diagnostics().string()}),
                     meterEnv, home_.path() / "meter.log", {"WAYLAND_DISPLAY", "VOSTREL_FRONT"}));
    ASSERT_TRUE(waitFor([&] { return traffic_.flowing(home_); }, {}, 60s));
  }

  // What the panel shows of the item, and what the meter's reading says it should.
  struct Reading {
    Box item;
    std::optional<Shot> shown;
    std::string read, expected;
    bool inks = false;    // found by the square layout's inks
    bool square = false;  // as wide as tall
    int w = 0, h = 0;
  };

  // Whether what was read of the item is what the meter showed. Where the engine does not read
  // the panel reliably (a 16-pixel square), a decimal point it lost still counts: at that size
  // the point is one pixel, while the digits and the units tell the mode and the values.
  static bool readsAs(const PanelCase& panel, std::string read, std::string expected) {
    if (read == expected) return true;
    if (panel.readsByOcr) return false;
    std::erase(read, '.');
    std::erase(expected, '.');
    return read == expected;
  }

  // The item, read while it holds still between two readings of the meter: the panel may
  // draw a reading a moment after the meter took it. Until it reads as expected, or 60 s (the
  // engine misreads some values and not others, and the values move with the traffic);
  // unless `exact`, a reading with both lines will do where the engine does not read the
  // panel reliably.
  Reading readItem(const PanelCase& panel, bool exact = false) {
    const fs::path pictures(DESKTOP_PICTURE_DIR);
    const std::optional<Shot>& empty = empty_;
    const Box& noise = noise_;
    Reading r;
    Box& item = r.item;
    std::optional<Shot>& shown = r.shown;
    std::string &read = r.read, &expected = r.expected;
    bool& square = r.square;
    int &w = r.w, &h = r.h;
    waitFor(
        [&] {
          const auto before = home_.records();
          shown = shoot();
          const auto after = home_.records();
          if (!shown || before.empty() || after.size() != before.size()) return false;
          item = inkBox(*empty, *shown, panel.top, panel.bottom);
          r.inks = item.pixels > 10;
          if (r.inks && panel.label) {
            // The label beside the picture (GNOME's extension shows both): what changed on
            // the right of it.
            const Box all = itemBox(*empty, *shown, panel.top, panel.bottom, noise, panel.gap);
            if (all.x1 <= item.x1 + 10) return false;
            item = Box{item.x1 + 1, all.y0, all.x1, all.y1, all.pixels};
          }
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
          if (exact) return readsAs(panel, read, expected);
          return read == expected || (!panel.readsByOcr && read.find('\n') != std::string::npos);
        },
        {}, 60s);
    return r;
  }

  void measure(const PanelCase& panel, Shown* result = nullptr) {
    start(panel);
    if (HasFatalFailure() || IsSkipped()) return;
    const fs::path pictures(DESKTOP_PICTURE_DIR);
    const Reading r = readItem(panel);
    const Box& item = r.item;
    const std::optional<Shot>& shown = r.shown;
    const std::string &read = r.read, &expected = r.expected;
    const int w = r.w, h = r.h;
    const bool square = r.square;
    if (result != nullptr) result->square = r.inks;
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

  // A menu the panel opened for the item, and the marks in its first column: the toggles'
  // boxes, from top to bottom.
  struct Menu {
    Shot shot;
    Box box;
    std::vector<Box> marks;
    // A mark's pixels, to tell a set one from one that is not.
    std::vector<std::uint32_t> mark(size_t i) const {
      std::vector<std::uint32_t> pixels;
      const Box& m = marks.at(i);
      for (int y = m.y0; y <= m.y0 + kMarkSize && y < shot.height; ++y) {
        for (int x = m.x0; x <= m.x0 + kMarkSize && x < shot.width; ++x) {
          pixels.push_back(shot.at(x, y));
        }
      }
      return pixels;
    }
    static constexpr int kMarkSize = 12;
  };

  // The marks in `box` of `shot`: runs of rows with ink in the menu's first column (up to the
  // labels' start, where most rows' ink begins), of a mark's height (a separator is thinner).
  static std::vector<Box> marksIn(const Shot& shot, const Box& changed) {
    std::vector<Box> marks;
    if (changed.empty()) return marks;
    // The menu's ground: the commonest colour across its middle row. What changed may hold more
    // than the menu (a window manager's shadow around it): the menu is where its ground reaches
    // along the middle row and column.
    const int midY = changed.y0 + (changed.y1 - changed.y0) / 2;
    std::map<std::uint32_t, int> counts;
    for (int x = changed.x0; x <= changed.x1; ++x) ++counts[shot.at(x, midY)];
    const std::uint32_t ground =
        std::max_element(counts.begin(), counts.end(), [](const auto& l, const auto& r) {
          return l.second < r.second;
        })->first;
    Box b = changed;
    while (b.x0 < b.x1 && shot.at(b.x0, midY) != ground) ++b.x0;
    while (b.x1 > b.x0 && shot.at(b.x1, midY) != ground) --b.x1;
    const int midX = b.x0 + (b.x1 - b.x0) / 2;
    while (b.y0 < b.y1 && shot.at(midX, b.y0) != ground) ++b.y0;
    while (b.y1 > b.y0 && shot.at(midX, b.y1) != ground) --b.y1;
    // The marks' column: from the first column with ink to the first gap of three blank ones
    // (between a mark and its label); the separators' lines cross every column.
    auto blank = [&](int x) {
      int ink = 0;
      for (int y = b.y0 + 2; y <= b.y1 - 2; ++y) ink += shot.at(x, y) != ground;
      return ink <= 6;
    };
    int first = b.x0 + 2;
    while (first < b.x1 - 2 && blank(first)) ++first;
    int column = first;
    while (column < b.x1 - 4 && !(blank(column) && blank(column + 1) && blank(column + 2))) {
      ++column;
    }
    ++column;  // the loop below stops short of it
    Box mark;
    bool inMark = false;
    for (int y = b.y0 + 2; y <= b.y1 - 2; ++y) {
      int x0 = -1, x1 = -1;
      for (int x = b.x0 + 2; x < column - 1; ++x) {
        if (shot.at(x, y) == ground) continue;
        if (x0 < 0) x0 = x;
        x1 = x;
      }
      if (x0 >= 0) {
        if (!inMark) mark = Box{x0, y, x1, y};
        inMark = true;
        mark.x0 = std::min(mark.x0, x0), mark.x1 = std::max(mark.x1, x1), mark.y1 = y;
      } else if (inMark) {
        if (mark.y1 - mark.y0 >= 8) marks.push_back(mark);
        inMark = false;
      }
    }
    return marks;
  }

  // Where two shots differ off the panel's strip (where menus and windows open): below a panel
  // along the top, above one along the bottom, leaving out the rows of the shadow the panel
  // casts (Plasma's darkens while a menu is open).
  Box offPanel(const Shot& a, const Shot& b) const {
    constexpr int kShadow = 8;
    return panelTop_ > 0 ? changedBox(a, b, 0, panelTop_ - kShadow)
                         : changedBox(a, b, panelBottom_ + kShadow);
  }

  // Waits until what changed from `before` off the panel, outside columns [left, right],
  // holds still and covers more than `pixels`; the screen then and the box of that change.
  std::pair<std::optional<Shot>, Box> settled(const Shot& before, int left, int right, int pixels) {
    std::optional<Shot> shot, last;
    Box box;
    waitFor(
        [&] {
          shot = shoot();
          if (!shot) return false;
          Shot masked = *shot;
          for (int y = 0; y < masked.height; ++y) {
            for (int x = std::max(0, left); x <= right && x < masked.width; ++x) {
              masked.rgb[static_cast<size_t>(y) * masked.width + x] = before.at(x, y);
            }
          }
          box = offPanel(before, masked);
          const bool still = last && box.pixels > pixels && offPanel(*last, *shot).empty();
          last = shot;
          return still;
        },
        {}, 20s);
    return {shot, box};
  }

  // The item's menu, opened with a right click at (x, y) and left open.
  Menu showMenu(int x, int y, const std::string& picture) {
    Menu menu;
    // The screen as it rests, from which the menu is told: a desktop may have drawn more of
    // itself (its wallpaper) since the panel was.
    rest_ = shoot();
    if (!rest_) return menu;
    clickAt(x, y, 3);
    auto [shot, box] = settled(*rest_, 0, -1, 5000);
    if (!shot) return menu;
    menu.shot = *shot;
    menu.box = box;
    writeAround(*shot, box, 8, fs::path(DESKTOP_PICTURE_DIR) / picture);
    menu.marks = marksIn(*shot, box);
    return menu;
  }

  // The submenu that opens when the pointer rests on the row at `y` of the open `menu`: beside
  // it, on the left where the screen ends on its right.
  Menu showSubmenu(const Menu& menu, int y, const std::string& picture) {
    Menu sub;
    // Moved onto the row and then along it, as a hand moves: Qt's menus open a submenu only
    // for a pointer that moves over its row.
    pointAt(menu.box.x0 + 80, y);
    pointAt(menu.box.x0 + 90, y);
    auto [shot, box] = settled(menu.shot, menu.box.x0, menu.box.x1, 2000);
    if (!shot) return sub;
    sub.shot = *shot;
    sub.box = box;
    writeAround(*shot, box, 8, fs::path(DESKTOP_PICTURE_DIR) / picture);
    sub.marks = marksIn(*shot, box);
    return sub;
  }

  // Escape until no menu is open, or (after a click on a row) waits until none is.
  // The item's menu, opened again until it shows with all its rows (a loaded host may draw it
  // before it has read them all): it in `menu`, the graph's row in `row`.
  void showMenuWithGraphRow(int x, int y, const std::string& picture, Menu& menu, int& row) {
    ASSERT_TRUE(waitFor(
        [&] {
          menu = showMenu(x, y, picture);
          if ((row = graphRowAt(menu.shot, menu.box)) >= 0) return true;
          closeMenus();
          return false;
        },
        {}, 60s))
        << "no graph row (" << picture << ")";
  }

  void closeMenus(bool escape = true) {
    for (int i = 0; i < 3; ++i) {
      if (escape) pressEscape();
      restPointer();
      if (waitFor(
              [&] {
                std::optional<Shot> now = shoot();
                return now && offPanel(rest_ ? *rest_ : *empty_, *now).pixels < 100;
              },
              {}, 5s)) {
        return;
      }
    }
  }

  // Opens the item's menu with a right click at (x, y) and closes it again.
  Menu openMenu(int x, int y, const std::string& picture) {
    Menu menu = showMenu(x, y, picture);
    closeMenus();
    return menu;
  }

  // The one mark that looks unlike all the others (the set one among unset ones), or -1.
  static int oddMark(const Menu& menu) {
    int odd = -1;
    for (size_t i = 0; i < menu.marks.size(); ++i) {
      size_t alike = 0;
      for (size_t j = 0; j < menu.marks.size(); ++j) alike += menu.mark(i) == menu.mark(j);
      if (alike == 1) {
        if (odd >= 0) return -1;
        odd = static_cast<int>(i);
      }
    }
    return menu.marks.size() > 2 ? odd : -1;
  }

  // Opens the menu again with a right click at (x, y) and clicks the row of its mark `i`, as a
  // person chooses it: where the menu shows that mark now (a row above it, the problem line,
  // may have come or gone since `seen`), else where `seen` had it.
  void choose(const PanelCase& panel, int x, int y, const Menu& seen, size_t i) {
    const Menu now = showMenu(x, y, std::string(panel.name) + "_menu.png");
    const Box& mark = (now.marks.size() == seen.marks.size() ? now : seen).marks.at(i);
    clickAt(mark.x1 + 60, (mark.y0 + mark.y1) / 2, 1);
    closeMenus(false);
  }

  // After each action a person takes in the panel's own menu the panel shows what the meter
  // then is: the mode's mark goes and comes back and the picture follows the mode; the
  // launch-at-login mark follows its row; the interval's mark moves to the one chosen (where
  // `intervals`). The pictures are the panel's name with what they show.
  void marksFollowEachAction(const PanelCase& panel, bool intervals = true) {
    const auto picture = [&](const char* what) {
      return std::string(panel.name) + "_" + what + ".png";
    };
    start(panel);
    if (HasFatalFailure() || IsSkipped()) return;
    const auto showsReading = [&](const Reading& r) {
      return panel.readsWhole ? readsAs(panel, r.read, r.expected)
                              : r.read.find('\n') != std::string::npos;
    };
    Reading reading = readItem(panel, panel.readsWhole);
    ASSERT_TRUE(showsReading(reading))
        << "read \"" << reading.read << "\" for \"" << reading.expected << "\"";
    // The notification area grows to the left: the item's right end stays where it is.
    const int itemX = reading.item.x1 - 4;
    const int itemY = (reading.item.y0 + reading.item.y1) / 2;
    const Menu on = openMenu(itemX, itemY, picture("menu_on"));
    ASSERT_EQ(on.marks.size(), 2u) << "the mode's and launch at login's";
    ASSERT_NE(on.mark(0), on.mark(1)) << "the mode is on, launching at login off";
    // The menu looked at again until it shows what is expected, as the panel hears of a change a
    // moment after the click; for at most 30 s.
    auto menuShows = [&](const std::string& shot, const std::function<bool(const Menu&)>& right) {
      Menu menu;
      const bool shows = waitFor(
          [&] {
            menu = openMenu(itemX, itemY, shot);
            return menu.marks.size() == 2 && right(menu);
          },
          {}, 30s);
      return std::pair{shows, menu};
    };

    // The mode off: the item shows the volumes, and both marks look alike.
    choose(panel, itemX, itemY, on, 0);
    ASSERT_TRUE(waitFor([&] {
      const auto records = home_.records();
      return !records.empty() &&
             records.back()["Title"].get<std::string>().find("/s") == std::string::npos;
    })) << "the meter did not switch mode";
    reading = readItem(panel, panel.readsWhole);
    EXPECT_TRUE(showsReading(reading)) << "the item did not follow the mode: read \""
                                       << reading.read << "\" for \"" << reading.expected << "\"";
    const auto [offShown, off] =
        menuShows(picture("menu_off"), [](const Menu& m) { return m.mark(0) == m.mark(1); });
    ASSERT_TRUE(offShown) << "the mode's mark stayed (" << picture("menu_off") << ")";

    // On again, then launching at login on: each mark as the first menu showed the mode's.
    choose(panel, itemX, itemY, off, 0);
    const auto [backShown, back] = menuShows(picture("menu_back"), [&](const Menu& m) {
      return m.mark(0) == on.mark(0) && m.mark(1) == on.mark(1);
    });
    ASSERT_TRUE(backShown) << "the mode's mark did not come back (" << picture("menu_back") << ")";
    choose(panel, itemX, itemY, back, 1);
    // Told apart from the panel's showing it: the meter itself launches at login.
    const fs::path entry = home_.path() / "config" / "autostart" / "vostrel.desktop";
    EXPECT_TRUE(waitFor([&] { return fs::exists(entry); })) << "the click did not reach the meter";
    const auto [loginShown, login] = menuShows(picture("menu_login"), [&](const Menu& m) {
      return m.mark(0) == on.mark(0) && m.mark(1) == on.mark(0);
    });
    EXPECT_TRUE(loginShown) << "launching at login shows no mark (" << picture("menu_login") << ")";

    if (intervals) intervalMarkMoves(panel, itemX, itemY, on);
  }

  // The interval's submenu (the row under the mode's, in the item's menu `on` opened at (itemX,
  // itemY)): its mark moves to the row chosen.
  void intervalMarkMoves(const PanelCase& panel, int itemX, int itemY, const Menu& on) {
    const auto picture = [&](const char* what) {
      return std::string(panel.name) + "_" + what + ".png";
    };
    const auto centre = [](const Box& b) { return (b.y0 + b.y1) / 2; };
    const int intervalRow = centre(on.marks[0]) + (centre(on.marks[1]) - centre(on.marks[0])) / 3;
    Menu shown =
        showSubmenu(showMenu(itemX, itemY, picture("menu")), intervalRow, picture("intervals"));
    const int was = oddMark(shown);
    ASSERT_GE(was, 0) << "no one interval marked (" << picture("intervals")
                      << "): " << shown.marks.size() << " marks in " << shown.box.x0 << ","
                      << shown.box.y0 << "-" << shown.box.x1 << "," << shown.box.y1;
    const size_t chosen = was == 0 ? 1 : 0;
    const Box row = shown.marks[chosen];
    clickAt(row.x1 + 40, centre(row), 1);
    closeMenus(false);
    EXPECT_TRUE(waitFor(
        [&] {
          shown = showSubmenu(showMenu(itemX, itemY, picture("menu")), intervalRow,
                              picture("intervals_after"));
          closeMenus();
          return oddMark(shown) == static_cast<int>(chosen);
        },
        {}, 20s))
        << "the interval's mark did not move (" << picture("intervals_after") << ")";
  }

  // The pointer, as a person moves it: xdotool's on the X display; on a compositor the test's
  // own, which rests between actions over the bar's empty middle, where the cursor the
  // compositor draws into each shot stays off the item and out of the menus' place.
  void pointAt(int x, int y) {
    if (wayland_.empty()) {
      x_.run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    } else {
      EXPECT_TRUE(pointer_.moveTo(x, y));
    }
  }
  void clickAt(int x, int y, int button) {
    if (wayland_.empty()) {
      x_.run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
              std::to_string(button)});
      return;
    }
    // Onto the spot and then a little along, as a hand moves: a GTK menu that has just opened
    // lets a row take a click once the pointer has moved within it (it came from entering it).
    EXPECT_TRUE(pointer_.moveTo(x - 3, y) && pointer_.moveTo(x, y) && pointer_.click(button));
  }
  // Once no menu needs it: a menu opens where the pointer is when the panel shows it.
  void restPointer() {
    if (wayland_.empty()) return;
    EXPECT_TRUE(pointer_.moveTo(screenWidth_ / 3, panelTop_ + 2));
  }
  // On a compositor, where the test has no keyboard, a click on the empty desktop in the
  // screen's corner away from the item, which closes every menu open.
  void pressEscape() {
    if (wayland_.empty()) {
      x_.run({"xdotool", "key", "Escape"});
    } else {
      clickAt(10, screenHeight_ - 10, 1);
    }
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
  LiveTraffic traffic_;
  std::optional<Shot> empty_;           // the panel before the item came
  std::optional<Shot> rest_;            // the screen before the last menu opened
  Box noise_;                           // the columns that change by themselves (a clock)
  int panelTop_ = 0, panelBottom_ = 0;  // the rows the panel takes
  fs::path wayland_;                    // the compositor's socket
  VirtualPointer pointer_;              // the pointer there
  int screenWidth_ = 0, screenHeight_ = 0;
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

// polybar with the bar of its example configuration (24 points along the top, 42 pixels with
// its border, its colours) and the tray that configuration leaves commented out turned on, at
// the tray's defaults: an XEmbed tray that makes every icon a 16-pixel square in a slot as tall
// as the bar. No window manager, no watcher; polybar finds the file where a user puts it.
PanelCase polybarCase() {
  return {"polybar",
          {"polybar"},
          [](const fs::path& home) -> std::vector<std::vector<std::string>> {
            const fs::path config = home / "config" / "polybar" / "config.ini";
            fs::create_directories(config.parent_path());
            std::ofstream(config) << "[bar/example]\n"
                                     "width = 100%\n"
                                     "height = 24pt\n"
                                     "radius = 6\n"
                                     "background = #282A2E\n"
                                     "foreground = #C5C8C6\n"
                                     "border-size = 4pt\n"
                                     "border-color = #00000000\n"
                                     "padding-right = 1\n"
                                     "module-margin = 1\n"
                                     "font-0 = monospace;2\n"
                                     "modules-right = date\n"
                                     "tray-position = right\n"
                                     "\n"
                                     "[module/date]\n"
                                     "type = internal/date\n"
                                     "interval = 1\n"
                                     "date = %H:%M\n"
                                     "label-foreground = #F0C674\n"
                                     "\n"
                                     "[settings]\n"
                                     "pseudo-transparency = true\n";
            return {{"polybar", "example"}};
          },
          0,
          42,
          "panel_polybar.png"};
}

TEST_F(RealPanel, PolybarShowsTheSpeedsInItsSquare) {
  Shown shown;
  measure(polybarCase(), &shown);
  EXPECT_TRUE(shown.square);
}

// LXQt's panel with its shipped configuration (status notifier and tray along the bottom): a
// StatusNotifierItem.
PanelCase lxqtCase() {
  return {"lxqt",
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
          "panel_lxqt.png"};
}

// Nothing LXQt's panel wrote about the item's menu: its importer logs each property update it
// cannot take (a row's description sent again at every refresh was one).
void expectLxqtQuietAboutTheMenu(const fs::path& log) {
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("DBusMenuImporter"), std::string::npos) << line;
  }
}

TEST_F(RealPanel, LxqtPanelShowsTheSpeedsInItsSquare) {
  measure(lxqtCase());
  if (HasFatalFailure() || IsSkipped()) return;
  expectLxqtQuietAboutTheMenu(home_.path() / "panel.log");
}

// LXQt's panel builds a row's check box from the kind it read first.
TEST_F(RealPanel, LxqtMenuMarksFollowEachAction) {
  marksFollowEachAction(lxqtCase());
  if (HasFatalFailure() || IsSkipped()) return;
  expectLxqtQuietAboutTheMenu(home_.path() / "panel.log");
}

// XFCE's panel with the configuration it ships (dark mode, a 26-pixel panel along the top whose
// tray makes icons 16-pixel squares): a StatusNotifierItem by default.
PanelCase xfceCase() {
  return {"xfce",
          {"xfce4-panel"},
          [](const fs::path& home) -> std::vector<std::vector<std::string>> {
            const fs::path channel = home / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
            fs::create_directories(channel);
            std::error_code ignored;
            fs::copy_file("/etc/xdg/xfce4/panel/default.xml", channel / "xfce4-panel.xml", ignored);
            return {{"xfce4-panel", "--disable-wm-check"}};
          },
          0,
          26,
          "panel_xfce.png",
          false};
}

// XFCE's tray builds its menu with the GTK side of dbusmenu, which keeps a row's kind.
TEST_F(RealPanel, XfceMenuMarksFollowEachAction) {
  marksFollowEachAction(xfceCase());
}

TEST_F(RealPanel, XfcePanelShowsTheSpeedsInItsSquare) {
  Shown shown;
  measure(xfceCase(), &shown);
  // It takes the square layout (the largest picture on offer, scaled to its icon size), and
  // what the engine reads of it has both lines.
  EXPECT_TRUE(shown.square);
  EXPECT_NE(shown.read.find('\n'), std::string::npos) << shown.read;
}

// MATE's panel as it starts with no settings: its default layout, a 24-pixel panel along the
// top whose notification area applet (started over the bus) hosts both kinds of item.
PanelCase mateCase() {
  return {"mate",
          {"mate-panel"},
          [](const fs::path&) -> std::vector<std::vector<std::string>> { return {{"mate-panel"}}; },
          0,
          24,
          "panel_mate.png",
          true,
          {},
          true,
          12};
}

TEST_F(RealPanel, MatePanelShowsTheSpeeds) {
  measure(mateCase());
}

TEST_F(RealPanel, MatePanelShowsTheSpeedsDocked) {
  PanelCase panel = mateCase();
  panel.name = "mate_xembed";
  panel.picture = "panel_mate_xembed.png";
  panel.meterEnv = {"VOSTREL_FRONT=xembed"};
  panel.label = false;
  measure(panel);
}

// MATE's panel builds a menu's rows when it opens and takes their marks from what the meter said
// last; the label follows the mode.
TEST_F(RealPanel, MateMenuMarksAndLabelFollowEachAction) {
  marksFollowEachAction(mateCase());
}

// sway on its headless backend with waybar as its bar, both at their shipped settings (waybar's
// tray along the top, 16-pixel icons on its blue): a StatusNotifierItem on Wayland, waybar
// being the watcher. sway refuses to start as root, so it runs as an unprivileged user, in a
// runtime folder of its own.
PanelCase waybarCase() {
  PanelCase panel{"waybar",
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
                  true};
  panel.readsWhole = false;
  return panel;
}

TEST_F(RealPanel, WaybarOnSwayShowsTheSpeedsInItsSquare) {
  Shown shown;
  measure(waybarCase(), &shown);
  // It takes the largest picture on offer (the 64-pixel square) and scales it to its icon
  // size; what the engine reads of it has both lines.
  EXPECT_TRUE(shown.square);
  EXPECT_NE(shown.read.find('\n'), std::string::npos) << shown.read;
}

// waybar builds the item's menu with the GTK side of dbusmenu; the interval's submenu opens
// beside it, inside the screen. The clicks come from the test's virtual pointer.
TEST_F(RealPanel, WaybarMenuMarksFollowEachAction) {
  marksFollowEachAction(waybarCase());
  if (HasFatalFailure() || IsSkipped()) return;
  // Nothing GTK wrote as it built the menus (a row with a shortcut costs two criticals).
  std::istringstream log(readFile(home_.path() / "panel.log"));
  for (std::string line; std::getline(log, line);) {
    EXPECT_EQ(line.find("Gtk-"), std::string::npos) << line;
  }
}

// The rows of text of a menu in `box` of `shot`, top to bottom: runs of lines with ink unlike
// the menu's ground (a separator, crossing the menu, is none), each with how far its ink is
// from the ground at most (a row that is off is drawn fainter).
struct TextRow {
  int y0, y1, contrast;
  int centre() const { return (y0 + y1) / 2; }
};

std::vector<TextRow> textRows(const Shot& shot, const Box& box) {
  std::vector<TextRow> rows;
  if (box.empty()) return rows;
  std::map<std::uint32_t, int> counts;
  for (int y = box.y0; y <= box.y1; ++y) ++counts[shot.at((box.x0 + box.x1) / 2, y)];
  const std::uint32_t ground =
      std::max_element(counts.begin(), counts.end(), [](const auto& l, const auto& r) {
        return l.second < r.second;
      })->first;
  auto distance = [&](std::uint32_t p) {
    int sum = 0;
    for (int shift : {16, 8, 0}) {
      sum += std::abs(int((p >> shift) & 255) - int((ground >> shift) & 255));
    }
    return sum;
  };
  const int x0 = box.x0 + 8, x1 = box.x1 - 8;
  TextRow row{-1, -1, 0};
  for (int y = box.y0; y <= box.y1 + 1; ++y) {
    int inked = 0, most = 0;
    for (int x = x0; y <= box.y1 && x <= x1; ++x) {
      const int d = distance(shot.at(x, y));
      inked += d > 150;
      most = std::max(most, d);
    }
    const bool text = inked > 0 && inked < (x1 - x0) / 2;
    if (text && row.y0 < 0) row = TextRow{y, y, 0};
    if (text) row.y1 = y, row.contrast = std::max(row.contrast, most);
    if (!text && row.y0 >= 0) {
      if (row.y1 - row.y0 >= 5) rows.push_back(row);
      row = TextRow{-1, -1, 0};
    }
  }
  return rows;
}

// Where the graph's row of the item's menu is: the first row that is on (the header above it
// is off, drawn fainter), in a menu with all its rows drawn; -1 before that.
int graphRowAt(const Shot& shot, const Box& box) {
  const std::vector<TextRow> rows = textRows(shot, box);
  if (rows.size() < 8) return -1;
  int strongest = 0;
  for (const TextRow& row : rows) strongest = std::max(strongest, row.contrast);
  for (const TextRow& row : rows) {
    if (row.contrast > strongest * 9 / 10) return row.centre();
  }
  return -1;
}

// waybar's menu's graph row (the first that is on: the header above it is off) opens the graph as a
// dialog that sway places: it redraws each reading while open, and closes on Escape and on losing
// the focus (a click on the desktop beside it).
TEST_F(RealPanel, WaybarGraphDialogRedrawsAndClosesOnEscapeAndLostFocus) {
  PanelCase panel = waybarCase();
  panel.name = "waybar_graph";
  start(panel);
  if (HasFatalFailure() || IsSkipped()) return;
  VirtualKeyboard keyboard;
  ASSERT_TRUE(keyboard.connect(wayland_));
  const Reading reading = readItem(panel);
  ASSERT_FALSE(reading.item.empty());
  const int itemX = reading.item.x1 - 4, itemY = (reading.item.y0 + reading.item.y1) / 2;
  // What is on screen off the bar beyond the desktop: the dialog, once the menu has closed.
  auto dialog = [&](std::optional<Shot>& shot) {
    shot = shoot();
    return shot ? offPanel(*empty_, *shot) : Box{};
  };
  const struct {
    const char* name;
    std::function<bool()> act;
  } cases[] = {
      {"Escape", [&] { return keyboard.press(KEY_ESC); }},
      {"a click beside it", [&] { return clickAt(10, screenHeight_ - 10, 1), true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Menu menu;
    int row = -1;
    showMenuWithGraphRow(itemX, itemY, "waybar_graph_menu.png", menu, row);
    if (HasFatalFailure()) return;
    clickAt(menu.box.x0 + 60, row, 1);
    restPointer();
    std::optional<Shot> shot;
    Box window;
    // Once the menu has gone: where sway places it, the same in two shots.
    ASSERT_TRUE(waitFor(
        [&] {
          const Box was = window;
          window = dialog(shot);
          return window.pixels > 330 * 260 / 2 && window.x0 == was.x0 && window.y0 == was.y0 &&
                 window.x1 == was.x1 && window.y1 == was.y1 &&
                 (window.x0 != menu.box.x0 || window.y0 != menu.box.y0);
        },
        {}, 30s))
        << "no graph dialog (waybar_graph_screen.png): "
        << (shot && shot->writePNG(fs::path(DESKTOP_PICTURE_DIR) / "waybar_graph_screen.png", 0, 0,
                                   shot->width, shot->height))
        << readFile(home_.path() / "meter.log");
    writeAround(*shot, window, 8, fs::path(DESKTOP_PICTURE_DIR) / "waybar_graph.png");
    const Shot opened = *shot;
    EXPECT_TRUE(waitFor(
        [&] {
          shot = shoot();
          return shot && !changedBox(opened, *shot, window.y0, window.y1 + 1).empty();
        },
        {}, 30s))
        << "the graph dialog froze";
    ASSERT_TRUE(c.act());
    EXPECT_TRUE(waitFor([&] { return dialog(shot).pixels < 1000; }, {}, 30s)) << "it stayed open";
  }
  EXPECT_TRUE(meter_.running());
}

// GNOME Shell as the X11 window and compositing manager of the display (software rendering),
// with the AppIndicator extension Debian ships enabled as a person enables it, in the settings
// the shell reads (a keyfile here, in place of the session's dconf), notices and animations
// off. It asks logind on the system bus for the session, so it gets an empty bus of its own
// for that. It opens in its overview, which is closed before the bar is looked at. The
// extension shows the item's picture (the square) and its label (the title on one line).
constexpr const char* kAppIndicator =
    "/usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com/metadata.json";

PanelCase gnomeCase() {
  PanelCase panel{
      "gnome",
      {"gnome-shell", "gdbus"},
      [](const fs::path& home) -> std::vector<std::vector<std::string>> {
        const fs::path settings = home / "config" / "glib-2.0" / "settings";
        fs::create_directories(settings);
        std::ofstream(settings / "keyfile")
            << "[org/gnome/shell]\n"
               "enabled-extensions=['ubuntu-appindicators@ubuntu.com']\n"
               "[org/gnome/desktop/notifications]\nshow-banners=false\n"
               "[org/gnome/desktop/interface]\nenable-animations=false\n";
        const std::string system = (home / "system_bus").string();
        return {{"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + system},
                {"sh", "-c",
                 "while [ ! -S " + system + " ]; do sleep 0.1; done; exec env " +
                     "GSETTINGS_BACKEND=keyfile DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + system +
                     " XDG_SESSION_TYPE=x11 gnome-shell --x11 --replace"}};
      },
      0,
      32,
      "panel_gnome.png",
      true,
      {},
      true,
      12};
  const std::string property =
      "gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m "
      "org.freedesktop.DBus.Properties.";
  panel.ready = {"sh", "-c",
                 property + "Get org.gnome.Shell OverviewActive | grep -q true && " + property +
                     "Set org.gnome.Shell OverviewActive '<false>'"};
  return panel;
}

TEST_F(RealPanel, GnomeShellShowsTheSpeedsInItsLabel) {
  if (!fs::exists(kAppIndicator)) {
    GTEST_SKIP() << "gnome-shell-extension-appindicator is not installed (scripts/setup)";
  }
  measure(gnomeCase());
  if (HasFatalFailure() || IsSkipped()) return;
  // Nothing the shell wrote about the item: no error of its JavaScript, no warning of the
  // extension.
  std::istringstream log(readFile(home_.path() / "panel.log"));
  for (std::string line; std::getline(log, line);) {
    EXPECT_EQ(line.find("JS ERROR"), std::string::npos) << line;
    EXPECT_EQ(line.find("AppIndicatorSupport"), std::string::npos) << line;
  }
}

// The rows of a menu GNOME Shell drew in `box` of `shot`, top to bottom: runs of lines with
// text (a separator is too thin to be one), each with whether its ornament column, left of
// where the rows' text starts, holds a mark. The shell draws no mark for a row that is off.
struct ShellRow {
  int y0, y1;
  bool marked;
  int centre() const { return (y0 + y1) / 2; }
};

std::vector<ShellRow> shellRows(const Shot& shot, const Box& box) {
  std::vector<ShellRow> rows;
  if (box.empty()) return rows;
  // Inside the rounded frame and its shadow; text is much lighter than the menu's fill.
  const int x0 = box.x0 + 12, x1 = box.x1 - 12;
  std::map<std::uint32_t, int> counts;
  for (int y = box.y0; y <= box.y1; ++y) {
    for (int x = x0; x <= x1; ++x) ++counts[shot.at(x, y)];
  }
  auto light = [](std::uint32_t p) {
    return static_cast<int>(((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255));
  };
  const int ground =
      light(std::max_element(counts.begin(), counts.end(), [](const auto& l, const auto& r) {
              return l.second < r.second;
            })->first);
  auto firstInk = [&](int y) {
    for (int x = x0; x <= x1; ++x) {
      if (light(shot.at(x, y)) > ground + 150) return x;
    }
    return -1;
  };
  struct Band {
    int y0, y1, start;
  };
  std::vector<Band> bands;
  for (int y = box.y0 + 8, from = -1, start = 0; y <= box.y1 - 7; ++y) {
    const int ink = y <= box.y1 - 8 ? firstInk(y) : -1;
    if (ink >= 0 && from < 0) from = y, start = ink;
    if (ink >= 0) start = std::min(start, ink);
    if (ink < 0 && from >= 0) {
      if (y - from >= 6) bands.push_back({from, y - 1, start});
      from = -1;
    }
  }
  // Where most rows' text starts: a row that starts left of it starts with its mark.
  std::map<int, int> starts;
  for (const Band& band : bands) ++starts[band.start];
  const int text = std::max_element(starts.begin(), starts.end(), [](const auto& l, const auto& r) {
                     return l.second < r.second;
                   })->first;
  for (const Band& band : bands) rows.push_back({band.y0, band.y1, band.start < text - 4});
  return rows;
}

// After each action a person takes in the shell's menu of the item the menu shows what the
// meter then is: the mode's mark goes and comes back, launching at login gets its mark, and the
// interval's mark moves to the one chosen in its submenu (which the shell opens inside the menu).
TEST_F(RealPanel, GnomeShellMenuMarksFollowEachAction) {
  if (!fs::exists(kAppIndicator)) {
    GTEST_SKIP() << "gnome-shell-extension-appindicator is not installed (scripts/setup)";
  }
  PanelCase panel = gnomeCase();
  panel.name = "gnome_menu";  // its own files beside the other case's, which may run alongside
  start(panel);
  if (HasFatalFailure() || IsSkipped()) return;
  const Reading reading = readItem(panel);
  ASSERT_FALSE(reading.item.empty());
  const int itemX = (reading.item.x0 + reading.item.x1) / 2, itemY = 16;
  auto marked = [](const std::vector<ShellRow>& rows) {
    std::vector<size_t> at;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].marked) at.push_back(i);
    }
    return at;
  };
  auto rowsIn = [&](const Menu& menu) { return shellRows(menu.shot, menu.box); };
  const Menu first = openMenu(itemX, itemY, "gnome_menu_on.png");
  const std::vector<ShellRow> rows = rowsIn(first);
  ASSERT_GE(rows.size(), 5u) << "gnome_menu_on.png";
  ASSERT_EQ(marked(rows).size(), 1u) << "the mode's mark alone (gnome_menu_on.png)";
  const size_t mode = marked(rows)[0];
  // The last row quits; the one above it launches at login.
  const size_t login = rows.size() - 2;
  const int column = first.box.x0 + 80;
  auto click = [&](const ShellRow& row) {
    x_.run({"xdotool", "mousemove", std::to_string(column), std::to_string(row.centre()), "click",
            "1"});
    closeMenus(false);
  };
  // The menu looked at again until its marks are `expected`, as the shell hears of a change a
  // moment after the click; for at most 20 s.
  auto marksBecome = [&](const char* picture, const std::vector<size_t>& expected) {
    return waitFor(
        [&] {
          const std::vector<ShellRow> now = rowsIn(openMenu(itemX, itemY, picture));
          return now.size() == rows.size() && marked(now) == expected;
        },
        {}, 20s);
  };

  showMenu(itemX, itemY, "gnome_menu.png");
  click(rows[mode]);
  EXPECT_TRUE(marksBecome("gnome_menu_off.png", {})) << "the mode's mark stayed";
  showMenu(itemX, itemY, "gnome_menu.png");
  click(rows[mode]);
  EXPECT_TRUE(marksBecome("gnome_menu_back.png", {mode})) << "the mode's mark did not come back";
  showMenu(itemX, itemY, "gnome_menu.png");
  click(rows[login]);
  EXPECT_TRUE(marksBecome("gnome_menu_login.png", {mode, login}))
      << "launching at login shows no mark";

  // The interval's submenu, the row under the mode's, opens inside the menu: its rows come
  // between, one of them marked.
  auto intervals = [&](const char* picture) {
    const Menu menu = showMenu(itemX, itemY, "gnome_menu.png");
    x_.run({"xdotool", "mousemove", std::to_string(column), std::to_string(rows[mode + 1].centre()),
            "click", "1"});
    // The row's highlight may hold still before the shell opens the submenu, which on a busy
    // machine it does a while after the click: until the submenu's rows show.
    std::optional<Shot> shot;
    std::vector<ShellRow> open;
    waitFor(
        [&] {
          shot = settled(menu.shot, 0, -1, 200).first;
          if (!shot) return false;
          open = shellRows(*shot, changedBox(*empty_, *shot, 30));
          return open.size() >= rows.size() + 2;
        },
        {}, 20s);
    if (shot) {
      writeAround(*shot, changedBox(*empty_, *shot, 30), 8,
                  fs::path(DESKTOP_PICTURE_DIR) / picture);
    }
    return open;
  };
  std::vector<ShellRow> open = intervals("gnome_intervals.png");
  const size_t added = open.size() - rows.size();
  ASSERT_GE(open.size(), rows.size() + 2) << "no submenu (gnome_intervals.png)";
  std::vector<size_t> marks = marked(open);
  ASSERT_EQ(marks.size(), 3u) << "the mode's, one interval's, login's (gnome_intervals.png)";
  const size_t was = marks[1];
  const size_t chosen = was == mode + 2 ? mode + 3 : mode + 2;
  click(open[chosen]);
  EXPECT_TRUE(waitFor(
      [&] {
        open = intervals("gnome_intervals_after.png");
        closeMenus();
        return open.size() == rows.size() + added &&
               marked(open) == std::vector<size_t>{mode, chosen, login + added};
      },
      {}, 20s))
      << "the interval's mark did not move (gnome_intervals_after.png)";

  // The graph's row, under the header, opens the graph in a window of the meter's own below the
  // bar, light where the shell and the desktop are dark; it goes on drawing each new reading,
  // and a click elsewhere closes it.
  auto lightBox = [&](const Shot& shot) {
    Box box{shot.width, shot.height, -1, -1};
    for (int y = panel.bottom; y < shot.height; ++y) {
      for (int x = 0; x < shot.width; ++x) {
        const std::uint32_t p = shot.at(x, y);
        if (((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255) < 600) continue;
        box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x), box.y1 = std::max(box.y1, y);
        ++box.pixels;
      }
    }
    return box;
  };
  showMenu(itemX, itemY, "gnome_menu.png");
  x_.run({"xdotool", "mousemove", std::to_string(column), std::to_string(rows[1].centre()), "click",
          "1"});
  std::optional<Shot> graph;
  Box window;
  ASSERT_TRUE(waitFor(
      [&] {
        graph = shoot();
        if (graph) window = lightBox(*graph);
        return graph && window.pixels > 50000;
      },
      {}, 20s))
      << "no graph window";
  writeAround(*graph, window, 8, fs::path(DESKTOP_PICTURE_DIR) / "gnome_graph.png");
  const Shot opened = *graph;
  EXPECT_TRUE(waitFor(
      [&] {
        graph = shoot();
        return graph && !changedBox(opened, *graph, window.y0, window.y1 + 1).empty();
      },
      {}, 20s))
      << "the graph window stopped drawing (gnome_graph.png)";
  x_.run({"xdotool", "mousemove", "100", "500", "click", "1"});
  EXPECT_TRUE(waitFor(
      [&] {
        graph = shoot();
        return graph && lightBox(*graph).pixels < 1000;
      },
      {}, 20s))
      << "a click elsewhere left the graph window open";
}

// KDE Plasma's shell with the panel a new user gets (along the bottom, 44 pixels, the system
// tray beside the clock) under its own window manager. Its session marks itself a full one, so
// that the desktop's service daemon loads its modules: the StatusNotifierWatcher, and the one
// that writes the Plasma theme's GTK settings, from which the meter learns the panel is light.
// The daemon starts first, before the shell would have the bus start one without that mark.
PanelCase plasmaCase() {
  return {"plasma",
          {"plasmashell", "kwin_x11", "kded5"},
          [](const fs::path&) -> std::vector<std::vector<std::string>> {
            const std::vector<std::string> session = {
                "env", "KDE_FULL_SESSION=true", "KDE_SESSION_VERSION=5", "XDG_CURRENT_DESKTOP=KDE"};
            auto with = [&](std::string program) {
              std::vector<std::string> command = session;
              command.push_back(std::move(program));
              return command;
            };
            return {with("kded5"), with("kwin_x11"), with("plasmashell")};
          },
          656,
          700,
          "panel_plasma.png"};
}

TEST_F(RealPanel, PlasmaShowsTheSpeedsInItsSquare) {
  Shown shown;
  measure(plasmaCase(), &shown);
  // It takes the square of its icon size (22 pixels) as it is; the engine reads both lines.
  EXPECT_TRUE(shown.square);
  EXPECT_NE(shown.read.find('\n'), std::string::npos) << shown.read;
}

// Plasma's tray reads a row's kind when it first reads the menu and keeps the rows it built.
TEST_F(RealPanel, PlasmaMenuMarksFollowEachAction) {
  marksFollowEachAction(plasmaCase(), false);
}

// The item's menu reaches the screen's right edge; the interval's submenu, opened for the first
// time, turns left (inside the screen) only if the tray has read its rows before it places it.
// Apart from the other marks: each takes a minute or two under a sanitizer.
TEST_F(RealPanel, PlasmaIntervalSubmenuOpensOnScreenAndItsMarkMoves) {
  PanelCase panel = plasmaCase();
  panel.name = "plasma_submenu";
  start(panel);
  if (HasFatalFailure() || IsSkipped()) return;
  const Reading reading = readItem(panel);
  ASSERT_FALSE(reading.item.empty());
  const Menu on = openMenu(reading.item.x1 - 4, (reading.item.y0 + reading.item.y1) / 2,
                           "plasma_submenu_menu_on.png");
  ASSERT_EQ(on.marks.size(), 2u) << "the mode's and launch at login's";
  intervalMarkMoves(panel, reading.item.x1 - 4, (reading.item.y0 + reading.item.y1) / 2, on);
}

// Under KWin the graph's row of Plasma's menu (the tray sends no time with the click) opens the
// graph in its window, which takes the focus, goes on drawing, and closes on Escape and on a
// click elsewhere.
TEST_F(RealPanel, PlasmaGraphWindowTakesTheFocusAndClosesOnEscapeAndAClickElsewhere) {
  PanelCase panel = plasmaCase();
  panel.name = "plasma_graph";
  start(panel);
  if (HasFatalFailure() || IsSkipped()) return;
  const Reading reading = readItem(panel);
  ASSERT_FALSE(reading.item.empty());
  const int itemX = reading.item.x1 - 4, itemY = (reading.item.y0 + reading.item.y1) / 2;
  auto shown = [&] {
    std::istringstream ids(x_.run({"xdotool", "search", "--onlyvisible", "--name", "^vostrel$"}));
    std::string id;
    std::getline(ids, id);
    return id;
  };
  const struct {
    const char* name;
    std::vector<std::string> command;
  } cases[] = {
      {"Escape", {"xdotool", "key", "Escape"}},
      {"a click elsewhere", {"xdotool", "mousemove", "100", "100", "click", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Menu menu;
    int row = -1;
    showMenuWithGraphRow(itemX, itemY, "plasma_graph_menu.png", menu, row);
    if (HasFatalFailure()) return;
    clickAt(menu.box.x0 + 80, row, 1);
    std::string window;
    ASSERT_TRUE(waitFor([&] { return !(window = shown()).empty(); }, {}, 30s))
        << "no graph window: " << readFile(home_.path() / "meter.log");
    EXPECT_TRUE(waitFor(
        [&] {
          const std::string active = x_.run({"xdotool", "getactivewindow"});
          return active.substr(0, active.find('\n')) == window;
        },
        {}, 30s))
        << "it never took the focus";
    std::optional<Shot> first, later;
    ASSERT_TRUE(waitFor([&] { return (first = x_.shoot(window)).has_value(); }, {}, 30s));
    EXPECT_TRUE(first->writePNG(fs::path(DESKTOP_PICTURE_DIR) / "plasma_graph.png", 0, 0,
                                first->width, first->height));
    EXPECT_TRUE(waitFor(
        [&] {
          later = x_.shoot(window);
          return later && later->width == first->width && later->height == first->height &&
                 !changedBox(*first, *later).empty();
        },
        {}, 30s))
        << "the graph window froze";
    x_.run(c.command);
    EXPECT_TRUE(waitFor([&] { return shown().empty(); }, {}, 30s)) << "it stayed open";
    x_.run({"xdotool", "mousemove", "0", "0"});
  }
}

}  // namespace
}  // namespace melvar::desktop_test
