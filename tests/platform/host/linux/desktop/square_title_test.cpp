// The title's square layout: the values it keeps of a title, and whether the squares a panel
// gives can be read. Legibility is measured, not judged: each picture is laid on dark, light and
// mid-tone panels, its strokes' contrast is measured and an OCR engine reads it back.
#include "platform/host/linux/desktop/square_title.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/ocr.h"

namespace melvar::desktop_test {
namespace {

using host::desktop::PanelShade;
using host::desktop::Pixels;
using host::desktop::renderSquareTitle;
using host::desktop::squareForPanel;
using host::desktop::squareInks;
using host::desktop::SquareLines;
using host::desktop::squareLines;
using host::desktop::squareValue;

TEST(SquareTitle, KeepsTheFirstDigitsAndAOneLetterUnit) {
  struct Case {
    double bytes;
    const char* shown;
  };
  const Case cases[] = {
      {0, "0"},
      {0.4, "0"},
      {std::nan(""), "0"},
      {50, "0"},  // below a twentieth of a K
      {60, "0.1K"},
      {512, "0.5K"},
      {999.6, "1.0K"},
      {1024, "1.0K"},
      {1536, "1.5K"},
      {10188, "9.9K"},
      {10200, "10K"},  // 9.96 K would print as 10.0
      {999.4 * 1024, "999K"},
      {999.6 * 1024, "1.0M"},  // four digits count in the next unit
      {262144, "256K"},
      {1023 * 1024.0, "1.0M"},
      {2.4 * 1048576, "2.4M"},
      {119.2 * 1048576, "119M"},
      {std::ldexp(1.0, 40), "1.0T"},
      {std::ldexp(1.0, 60), "1.0E"},
      {std::ldexp(1.0, 70), "1024E"},  // beyond the last unit the number grows
  };
  for (const Case& c : cases) EXPECT_EQ(squareValue(c.bytes), c.shown) << c.bytes;
}

TEST(SquareTitle, ReadsTheTwoValuesOfEitherTitle) {
  struct Case {
    const char* title;
    SquareLines lines;
  };
  const Case cases[] = {
      {"↓  1.50 KB/s\n↑  0.00 B/s ", {"1.5K", "0"}},
      {"↓ 119.2 MB/s\n↑ 1000.0 B/s ", {"119M", "1.0K"}},
      {"↓ 117.7 МиБ\n↑ 1.0 ГиБ", {"118M", "1.0G"}},
      {"↓ 0 Б\n↑ 512 Б", {"0", "0.5K"}},
      {"↓ 2.0 ЭиБ\n↑ 1.5 ПиБ", {"2.0E", "1.5P"}},
      {"↕ —", {"-", "-"}},
      {"↓ —\n↑ 5 B/s", {"-", "-"}},
      {"", {"-", "-"}},
  };
  for (const Case& c : cases) EXPECT_EQ(squareLines(c.title), c.lines) << c.title;
}

TEST(SquareTitle, FillsTheSquareAndStaysInsideIt) {
  for (int size : {16, 22, 24, 32, 48, 64, 96}) {
    const Pixels pixels = renderSquareTitle({"999M", "999K"}, size, squareInks(true));
    ASSERT_EQ(pixels.width, size);
    ASSERT_EQ(pixels.height, size);
    int left = size, top = size, right = -1, bottom = -1;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        if (pixels.argb[static_cast<size_t>(y * size + x)] == 0) continue;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    // The widest values span nearly the whole width, and the two lines nearly the height.
    EXPECT_LE(left, size / 8) << size;
    EXPECT_GE(right, size - 2) << size;
    EXPECT_LE(top, size / 8) << size;
    EXPECT_GE(bottom, size - 1 - size / 8) << size;
  }
  EXPECT_TRUE(renderSquareTitle({"1", "1"}, 7, squareInks(true)).argb.empty());
}

// Every size a panel asks for, at 1x and 2x, on a dark and a light panel, with the widest values
// and a few ordinary ones. One test per size: each reads its pictures in a few seconds, where all
// of them in one ran against the time limit on a busy two-core machine.
class SquareTitleAtSize : public ::testing::TestWithParam<int> {};

TEST_P(SquareTitleAtSize, ReadsBackAsItsValues) {
  if (!haveOcr()) GTEST_SKIP() << "tesseract-ocr is not installed (scripts/setup installs it)";
  const int size = GetParam();
  // What was read is kept beside the test's other pictures, for a person to compare.
  const fs::path folder = fs::path(DESKTOP_PICTURE_DIR) / "square";
  fs::create_directories(folder);
  const SquareLines values[] = {
      {"2.4M", "256K"}, {"0", "9.9K"}, {"999M", "118M"}, {"1.0G", "0.5K"}, {"37K", "4.1K"},
  };
  struct Panel {
    std::uint32_t background;
    bool lightInk;
  };
  const Panel panels[] = {{0x2e3338, true}, {0xf6f5f4, false}};
  for (const SquareLines& lines : values) {
    for (const Panel& panel : panels) {
      const Pixels pixels = renderSquareTitle(lines, size, squareInks(panel.lightInk));
      // Enlarged to what the engine reads best: small squares to some 150 pixels, large ones
      // a little (at 150 pixels it takes the 5 of a 48-pixel square for a 9).
      const int zoom = size < 32 ? 160 / size : std::max(1, 96 / size);
      const fs::path file = folder / (std::to_string(size) + "-" + lines.down + "-" +
                                      (panel.lightInk ? "dark" : "light") + ".png");
      const std::string read =
          asValues(readText(over(size, size, pixels.argb, panel.background), zoom, file));
      const std::string expected = lines.down + "\n" + lines.up;
      EXPECT_EQ(read, expected) << size << " px on " << std::hex << panel.background;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SquareTitle, SquareTitleAtSize,
                         ::testing::Values(22, 24, 32, 48, 44, 64, 96),
                         [](const ::testing::TestParamInfo<int>& size) {
                           return std::to_string(size.param) + "px";
                         });

// The panel's colour is not the item's to know: where the desktop says its panels are dark or
// light (or says nothing), the item may still sit on waybar's mid-blue tray or a grey panel.
struct PanelCase {
  const char* name;
  std::uint32_t background;
  PanelShade told;  // what the desktop says of its panels
};
const PanelCase kPanels[] = {
    {"dark", 0x2e3338, PanelShade::Dark},           {"dark", 0x2e3338, PanelShade::Unknown},
    {"light", 0xf6f5f4, PanelShade::Light},         {"light", 0xf6f5f4, PanelShade::Unknown},
    {"waybar-blue", 0x2980b9, PanelShade::Dark},    {"waybar-blue", 0x2980b9, PanelShade::Light},
    {"waybar-blue", 0x2980b9, PanelShade::Unknown}, {"mid-grey", 0x808080, PanelShade::Dark},
    {"mid-grey", 0x808080, PanelShade::Light},      {"mid-grey", 0x808080, PanelShade::Unknown},
};

const char* shadeName(PanelShade shade) {
  return shade == PanelShade::Dark ? "dark" : shade == PanelShade::Light ? "light" : "unknown";
}

// Relative luminance and the contrast ratio of two colours, as the accessibility guidelines
// define them.
double luminance(std::uint32_t rgb) {
  double sum = 0;
  const double weights[3] = {0.2126, 0.7152, 0.0722};
  for (int i = 0; i < 3; ++i) {
    const double c = ((rgb >> (16 - 8 * i)) & 255) / 255.0;
    sum += weights[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return sum;
}
double contrast(std::uint32_t a, std::uint32_t b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The square laid on the panel, with two pixels of panel around it; for each stroke pixel
// (opaque in the picture) along an edge, how far it stands out from the most different pixel
// within two of it that is plain panel or opaque (a soft edge's blend is neither).
std::vector<double> edgeContrasts(const Pixels& pixels, std::uint32_t background) {
  const int side = pixels.width + 4;
  std::vector<std::uint32_t> framed(static_cast<size_t>(side * side), 0);
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      framed[static_cast<size_t>((y + 2) * side + x + 2)] =
          pixels.argb[static_cast<size_t>(y * pixels.width + x)];
    }
  }
  const Screen screen = over(side, side, framed, background);
  std::vector<double> found;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const size_t at = static_cast<size_t>(y * side + x);
      if ((framed[at] >> 24) != 255) continue;
      double most = 1;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= side || ny >= side) continue;
          const size_t next = static_cast<size_t>(ny * side + nx);
          const std::uint32_t alpha = framed[next] >> 24;
          if (alpha != 0 && alpha != 255) continue;
          most = std::max(most, contrast(screen.rgb[at], screen.rgb[next]));
        }
      }
      if (most > 1.05) found.push_back(most);  // inside a stroke nothing differs
    }
  }
  return found;
}

// Each stroke stands out 3:1 from what is beside it, the panel or the ring, on every panel in
// the table, at the pixel-grid size and the face's. Where the desktop says nothing the ring of
// one pixel does it; it is judged where it is whole, up to 22 pixels (on larger squares the
// face's soft edges blend ink and ring over more than a pixel).
TEST(SquareTitle, ItsStrokesStandOutThreeToOneOnAnyPanel) {
  for (const PanelCase& panel : kPanels) {
    for (int size : {16, 22, 32, 64}) {
      if (panel.told == PanelShade::Unknown && size > 22) continue;
      const std::vector<double> edges =
          edgeContrasts(squareForPanel({"1.1M", "155K"}, size, panel.told), panel.background);
      ASSERT_FALSE(edges.empty());
      EXPECT_GE(*std::min_element(edges.begin(), edges.end()), 3.0)
          << size << " px on " << panel.name << ", the desktop saying " << shadeName(panel.told);
    }
  }
}

// And the engine reads them there, at the sizes where it reads them on any panel at all (it
// takes a 16-pixel "1.1M" for "1.14" on black too). Not the ringed drawing: the engine reads
// its ring as the letters' strokes on any panel but a dark one.
class SquareTitleOnAnyPanel : public ::testing::TestWithParam<int> {};

TEST_P(SquareTitleOnAnyPanel, ReadsBackAsItsValues) {
  if (!haveOcr()) GTEST_SKIP() << "tesseract-ocr is not installed (scripts/setup installs it)";
  const int size = GetParam();
  const fs::path folder = fs::path(DESKTOP_PICTURE_DIR) / "square";
  fs::create_directories(folder);
  for (const SquareLines& lines : {SquareLines{"1.1M", "155K"}, SquareLines{"999M", "4.0K"}}) {
    for (const PanelCase& panel : kPanels) {
      if (panel.told == PanelShade::Unknown) continue;
      const Pixels pixels = squareForPanel(lines, size, panel.told);
      const std::string name = std::to_string(size) + "-" + lines.down + "-" + panel.name + "-" +
                               shadeName(panel.told) + ".png";
      const std::string read = asValues(
          readText(over(size, size, pixels.argb, panel.background), 160 / size, folder / name));
      EXPECT_EQ(read, lines.down + "\n" + lines.up)
          << size << " px on " << panel.name << ", the desktop saying " << shadeName(panel.told);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SquareTitle, SquareTitleOnAnyPanel, ::testing::Values(22, 32),
                         [](const ::testing::TestParamInfo<int>& size) {
                           return std::to_string(size.param) + "px";
                         });

}  // namespace
}  // namespace melvar::desktop_test
