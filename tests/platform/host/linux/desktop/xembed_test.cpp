// The meter docked in a real XEmbed tray (trayer) on an Xvfb display: the docked window shows
// the model's picture pixel for pixel, a synthesized click opens the menu with the graph drawn
// in it, the menu's marks are right after each action a person takes in it, and Ctrl+Q from
// the open menu ends the meter in order.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/live_traffic.h"
#include "tests/platform/host/linux/desktop/model_picture.h"
#include "tests/platform/host/linux/desktop/ocr.h"
#include "tests/platform/host/linux/desktop/x_display.h"

namespace melvar::desktop_test {
namespace {

// A row of a menu on screen, found by reading its label: where the label starts and the lines
// its words take.
struct LabelRow {
  int x0 = 0, y0 = 0, y1 = -1;
  int centre() const { return (y0 + y1) / 2; }
};

std::u32string codePoints(const std::string& text) {
  std::u32string points;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t point = length == 1 ? lead : lead & (0x3f >> (length - 1));
    for (int k = 1; k < length && i + k < text.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    points += point;
    i += static_cast<size_t>(length);
  }
  return points;
}

// Whether the engine's `read` is the word `label`: in a long word one letter in four may be
// misread (a capital as a small letter, a letter at the row's edge lost); a short one, a
// number, must be read right.
bool readsAsWord(const std::string& read, const std::string& label) {
  const std::u32string a = codePoints(read), b = codePoints(label);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()] <= b.size() / 4;
}

// The row whose line of words holds `label`'s words one after the other, or none.
std::optional<LabelRow> rowOf(const std::vector<Word>& words, const std::string& label) {
  std::vector<std::string> wanted;
  std::istringstream split(label);
  for (std::string word; split >> word;) wanted.push_back(word);
  for (size_t i = 0; i + wanted.size() <= words.size(); ++i) {
    LabelRow row{words[i].x0, words[i].y0, words[i].y1};
    size_t k = 0;
    for (; k < wanted.size(); ++k) {
      const Word& word = words[i + k];
      if (word.line != words[i].line || !readsAsWord(word.text, wanted[k])) break;
      row.y0 = std::min(row.y0, word.y0), row.y1 = std::max(row.y1, word.y1);
    }
    if (k == wanted.size()) return row;
  }
  return std::nullopt;
}

// A menu the meter showed, as it held still: the screen, the menu's box in it, and its rows
// found by their labels (the labels not read are missing).
struct ShownMenu {
  Shot shot;
  Box box;
  std::map<std::string, LabelRow> rows;
};

// Reads the labels of the menu in `box` of `shot` and finds the rows of `labels` in it.
void readRows(ShownMenu& menu, const std::vector<std::string>& labels, const fs::path& file) {
  auto read = [&](int x0) {
    const Box& b = menu.box;
    Screen screen{b.x1 - x0 + 1, b.y1 - b.y0 + 1, {}};
    for (int y = b.y0; y <= b.y1; ++y) {
      for (int x = x0; x <= b.x1; ++x) screen.rgb.push_back(menu.shot.at(x, y));
    }
    // Three times the screen's size: the engine reads the menu's 13-pixel letters best so.
    constexpr int kZoom = 3;
    const std::vector<Word> words = readWords(screen, kZoom, file);
    for (const std::string& label : labels) {
      if (menu.rows.contains(label)) continue;
      if (std::optional<LabelRow> row = rowOf(words, label)) {
        menu.rows[label] = LabelRow{row->x0 + x0, row->y0 + b.y0, row->y1 + b.y0};
      }
    }
  };
  read(menu.box.x0);
  if (menu.rows.empty() || menu.rows.size() == labels.size()) return;
  // The engine may take a mark and the label beside it for one word ("5секунд" beside a box):
  // the labels again, without the marks' column.
  int labelsStart = menu.box.x1;
  for (const auto& [label, row] : menu.rows) labelsStart = std::min(labelsStart, row.x0);
  read(std::max(menu.box.x0, labelsStart - 2));
}

// What is wrong with the marks of `menu`, or nothing: each row of `marked` has a mark beside
// its label, and no other row has any. A mark is ink left of where the labels start, unlike
// the row's own ground there (its colour at the menu's left edge, which a highlighted row
// changes too), taller than a separator's line, with ink in its middle: an empty box, as a
// theme may draw for a row that is off, is no mark.
std::string wrongMarks(const ShownMenu& menu, const std::set<std::string>& marked) {
  const Box& b = menu.box;
  int labels = b.x1;
  for (const auto& [label, row] : menu.rows) labels = std::min(labels, row.x0);
  auto inkAt = [&](int x, int y) {
    const std::uint32_t p = menu.shot.at(x, y), ground = menu.shot.at(b.x0 + 3, y);
    int distance = 0;
    for (int shift : {16, 8, 0}) {
      distance += std::abs(int((p >> shift) & 255) - int((ground >> shift) & 255));
    }
    return distance > 60;
  };
  std::vector<Box> marks;
  Box run;
  for (int y = b.y0 + 2; y <= b.y1 - 1; ++y) {
    int x0 = labels, x1 = -1;
    for (int x = b.x0 + 4; x <= labels - 3 && y < b.y1 - 1; ++x) {
      if (inkAt(x, y)) x0 = std::min(x0, x), x1 = x;
    }
    if (x1 >= 0 && run.empty()) run = Box{x0, y, x1, y};
    if (x1 >= 0) run.x0 = std::min(run.x0, x0), run.x1 = std::max(run.x1, x1), run.y1 = y;
    if (x1 >= 0 || run.empty()) continue;
    const int w = run.x1 - run.x0 + 1, h = run.y1 - run.y0 + 1;
    for (int my = run.y0 + h / 4; h >= 6 && my <= run.y1 - h / 4; ++my) {
      for (int mx = run.x0 + w / 4; mx <= run.x1 - w / 4; ++mx) run.pixels += inkAt(mx, my);
    }
    if (run.pixels > 2) marks.push_back(run);
    run = Box{};
  }
  std::string wrong;
  std::set<std::string> shown;
  for (const Box& mark : marks) {
    std::string beside;
    for (const auto& [label, row] : menu.rows) {
      if (std::abs((mark.y0 + mark.y1) / 2 - row.centre()) <= row.y1 - row.y0 + 1) beside = label;
    }
    if (beside.empty()) {
      wrong += "a mark at lines " + std::to_string(mark.y0) + "-" + std::to_string(mark.y1) +
               " beside no row that has one; ";
    } else if (!marked.contains(beside)) {
      wrong += "\"" + beside + "\" has a mark; ";
    }
    shown.insert(beside);
  }
  for (const std::string& label : marked) {
    if (!shown.contains(label)) wrong += "\"" + label + "\" has no mark; ";
  }
  return wrong;
}

// How far the docked window's pixels in `shot` are from the model's picture of `title`, centred
// in a window W + 6 wide in the tray's colours: the largest difference of a channel; none where
// the window is not that wide or the title has no solid pixel.
std::optional<int> differenceFromModel(const Shot& shot, const std::string& title) {
  const ModelPicture expected = modelPicture(title, 1);
  if (shot.width != expected.width + 6 || shot.height < expected.height) return std::nullopt;
  const int x0 = (shot.width - expected.width) / 2;
  const int y0 = (shot.height - expected.height) / 2;
  const std::uint32_t background = shot.at(0, 0);
  // The ink, from the most opaque pixel of the drawing.
  int ax = 0, ay = 0;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      if (expected.alpha(x, y) > expected.alpha(ax, ay)) ax = x, ay = y;
    }
  }
  const int amax = expected.alpha(ax, ay);
  if (amax <= 200) return std::nullopt;
  std::uint32_t ink = 0;
  for (int shift : {16, 8, 0}) {
    const int bg = (background >> shift) & 255;
    const int seen = (shot.at(x0 + ax, y0 + ay) >> shift) & 255;
    const int fg = std::clamp(bg + ((seen - bg) * 255 + amax / 2) / amax, 0, 255);
    ink |= static_cast<std::uint32_t>(fg) << shift;
  }
  if (ink == background) return 255;
  int worst = 0;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      const int a = expected.alpha(x, y);
      for (int shift : {16, 8, 0}) {
        const int bg = (background >> shift) & 255, fg = (ink >> shift) & 255;
        const int want = (bg * (255 - a) + fg * a + 127) / 255;
        const int got = (shot.at(x0 + x, y0 + y) >> shift) & 255;
        worst = std::max(worst, std::abs(want - got));
      }
    }
  }
  return worst;
}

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

  // The meter docked in trayer with GTK's own theme at scale 1, whatever the environment running
  // the test says, and counting: its window in `window`.
  void dockWithGtksOwnTheme(std::string& window) {
    ASSERT_TRUE(meter_.start({MELVAR_BINARY, "-diagnostics", home_.diagnostics().string()},
                             {"HOME=" + home_.path().string(), "DISPLAY=" + display_,
                              "VOSTREL_FRONT=xembed", "NO_AT_BRIDGE=1"},
                             meterLog(),
                             {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",
                              "XDG_CONFIG_DIRS", "GTK_THEME", "GDK_SCALE", "GDK_DPI_SCALE"}));
    ASSERT_TRUE(tray_.start({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                             "request", "--height", "24", "--transparent", "false"},
                            {"DISPLAY=" + display_}, home_.log()));
    ASSERT_TRUE(waitFor([&] { return !(window = dockedWindow()).empty(); }))
        << readFile(home_.log());
    ASSERT_TRUE(waitFor([&] { return !home_.records().empty(); }, {}, 30s)) << readFile(meterLog());
  }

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
    const std::optional<int> worst = differenceFromModel(*shot, before);
    ASSERT_TRUE(worst) << "the docked window (" << shot->width
                       << " px wide) is not the title's picture's width + 6, or the title has "
                          "no solid pixel";
    EXPECT_LE(*worst, 3) << "the docked picture differs from the model's rendering";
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
  std::string window;
  dockWithGtksOwnTheme(window);
  if (HasFatalFailure()) return;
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

// After each action a person takes in the menu, every mark it shows the next time it opens is
// right, as read from the screen, and the docked picture shows the title then: the rows are found
// by reading their labels, and a row is marked when there is ink left of its label. The rows are
// clicked where the menu shows them as it opens (a line that comes or goes moves them), and the
// meter is seen to have taken each action: its settings file, its autostart entry.
TEST_F(XembedTray, EveryMarkIsRightAfterEachActionInTheMenu) {
  if (!haveRussianOcr()) GTEST_SKIP() << "tesseract-ocr-rus is not installed (scripts/setup)";
  std::string window;
  dockWithGtksOwnTheme(window);
  if (HasFatalFailure()) return;

  const std::string mode = "Показывать скорость в строке меню";
  const std::string interval = "Интервал обновления";
  const std::string login = "Запускать при входе в систему";
  const std::vector<std::string> seconds = {"2 секунд", "5 секунд", "10 секунд", "30 секунд"};
  const fs::path pictures = fs::path(DESKTOP_PICTURE_DIR);
  const fs::path config = home_.path() / ".config";
  const fs::path entry = config / "autostart" / "vostrel.desktop";
  auto setting = [&](const char* key) {
    const auto values =
        nlohmann::json::parse(readFile(config / "local.vostrel.app.json"), nullptr, false);
    return values.is_object() && values.contains(key) ? values[key] : nlohmann::json();
  };

  // Below the tray, where menus open; a shot that changed there no more since the one before.
  constexpr int kBelowTray = 30;
  auto still = [&](std::optional<Shot>& last, const std::function<Box(const Shot&)>& change) {
    std::optional<Shot> now = shoot("root");
    const bool held =
        now && last && changedBox(*last, *now, kBelowTray).empty() && change(*now).pixels > 2000;
    last = now;
    return held;
  };
  std::optional<Shot> closed = shoot("root");
  ASSERT_TRUE(closed);
  // The menu opened with a click on the docked picture, once it holds still, its rows read.
  auto openMenu = [&](const std::string& picture) {
    ShownMenu menu;
    std::optional<Shot> last;
    run({"xdotool", "mousemove", "--window", window, "5", "5", "click", "1"});
    if (!waitFor(
            [&] {
              return still(last, [&](const Shot& s) { return changedBox(*closed, s, kBelowTray); });
            },
            {}, 30s)) {
      return menu;
    }
    menu.shot = *last;
    menu.box = changedBox(*closed, menu.shot, kBelowTray);
    writeAround(menu.shot, menu.box, 8, pictures / (picture + ".png"));
    readRows(menu, {mode, interval, login}, pictures / (picture + "_ocr.png"));
    return menu;
  };
  // The interval's submenu, opened with a click on its row in `menu`: left of the menu, which
  // ends at the screen's right edge.
  auto openSubmenu = [&](const ShownMenu& menu, const std::string& picture) {
    ShownMenu sub;
    const LabelRow& row = menu.rows.at(interval);
    run({"xdotool", "mousemove", std::to_string(row.x0 + 40), std::to_string(row.centre()), "click",
         "1"});
    auto leftOfMenu = [&](const Shot& s) {
      Shot masked = s;
      for (int y = 0; y < s.height; ++y) {
        for (int x = menu.box.x0; x < s.width; ++x) {
          masked.rgb[static_cast<size_t>(y) * s.width + x] = menu.shot.at(x, y);
        }
      }
      return changedBox(menu.shot, masked, kBelowTray);
    };
    std::optional<Shot> last;
    if (!waitFor([&] { return still(last, leftOfMenu); }, {}, 30s)) return sub;
    sub.shot = *last;
    sub.box = leftOfMenu(sub.shot);
    // For people: both menus, as they were.
    const Box both{std::min(sub.box.x0, menu.box.x0), 0, std::max(sub.box.x1, menu.box.x1),
                   std::max(sub.box.y1, menu.box.y1)};
    writeAround(sub.shot, both, 8, pictures / (picture + ".png"));
    readRows(sub, seconds, pictures / (picture + "_ocr.png"));
    return sub;
  };
  // The rows are those the menu needs, read; a menu that did not open has none.
  auto found = [](const ShownMenu& menu, const std::vector<std::string>& labels) {
    std::string missing;
    for (const std::string& label : labels) {
      if (!menu.rows.contains(label)) missing += "\"" + label + "\" ";
    }
    return missing;
  };
  // A click on the row, where the menu shows it, and the menu gone.
  auto choose = [&](const ShownMenu& menu, const std::string& label) {
    const LabelRow& row = menu.rows.at(label);
    run({"xdotool", "mousemove", std::to_string(row.x0 + 40), std::to_string(row.centre()), "click",
         "1"});
    return waitFor(
        [&] {
          std::optional<Shot> now = shoot("root");
          return now && changedBox(*closed, *now, kBelowTray).pixels < 100;
        },
        {}, 30s);
  };

  // The docked picture is the model's of the title the meter shows now, on the panel: no ink
  // of an earlier title under it.
  auto showsTitle = [&] {
    return waitFor(
        [&] {
          const auto records = home_.records();
          if (records.empty()) return false;
          const std::string title = records.back()["Title"];
          std::optional<Shot> shot = shoot(window);
          const std::optional<int> worst = shot ? differenceFromModel(*shot, title) : std::nullopt;
          return worst && *worst <= 3 && home_.records().back()["Title"] == title;
        },
        {}, 30s);
  };

  // Each action, from the menu as it opens then, whose marks are checked first.
  struct Step {
    const char* picture;
    std::set<std::string> marked;
    std::string choose;
    std::function<bool()> taken;
    const char* action;
  };
  const std::vector<Step> steps = {
      {"xembed_marks_on",
       {mode},
       mode,
       [&] { return setting("showSpeed") == false; },
       "the mode off"},
      {"xembed_marks_off", {}, mode, [&] { return setting("showSpeed") == true; }, "the mode on"},
      {"xembed_marks_back",
       {mode},
       login,
       [&] { return fs::exists(entry); },
       "launching at login on"},
      {"xembed_marks_login",
       {mode, login},
       login,
       [&] { return !fs::exists(entry); },
       "launching at login off"},
  };
  for (const Step& step : steps) {
    const ShownMenu menu = openMenu(step.picture);
    ASSERT_EQ(found(menu, {mode, interval, login}), "") << "not read in " << step.picture << ".png";
    EXPECT_EQ(wrongMarks(menu, step.marked), "")
        << "before " << step.action << " (" << step.picture << ".png)";
    ASSERT_TRUE(choose(menu, step.choose)) << "the menu stayed open after " << step.action;
    ASSERT_TRUE(waitFor(step.taken, {}, 30s)) << "the meter did not take " << step.action;
    EXPECT_TRUE(showsTitle()) << "the docked picture is not the title after " << step.action;
  }

  // The interval: one mark in its submenu, which moves to the row chosen.
  ShownMenu menu = openMenu("xembed_marks_login_off");
  ASSERT_EQ(found(menu, {mode, interval, login}), "") << "not read in xembed_marks_login_off.png";
  EXPECT_EQ(wrongMarks(menu, {mode}), "")
      << "after launching at login off (xembed_marks_login_off.png)";
  ShownMenu sub = openSubmenu(menu, "xembed_marks_intervals");
  ASSERT_EQ(found(sub, seconds), "") << "not read in xembed_marks_intervals.png";
  EXPECT_EQ(wrongMarks(sub, {"5 секунд"}), "") << "xembed_marks_intervals.png";
  ASSERT_TRUE(choose(sub, "10 секунд")) << "the menus stayed open after the interval's choice";
  ASSERT_TRUE(waitFor([&] { return setting("interval") == 10; }, {}, 30s))
      << "the meter did not take the interval";
  menu = openMenu("xembed_marks_interval");
  ASSERT_EQ(found(menu, {mode, interval, login}), "") << "not read in xembed_marks_interval.png";
  EXPECT_EQ(wrongMarks(menu, {mode}), "")
      << "after the interval's choice (xembed_marks_interval.png)";
  sub = openSubmenu(menu, "xembed_marks_intervals_after");
  ASSERT_EQ(found(sub, seconds), "") << "not read in xembed_marks_intervals_after.png";
  EXPECT_EQ(wrongMarks(sub, {"10 секунд"}), "") << "xembed_marks_intervals_after.png";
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
