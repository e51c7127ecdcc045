// The title's square layout: the values it keeps of a title, and whether the squares a panel
// gives can be read. Legibility is measured, not judged: each picture is laid on a dark and a
// light panel and read back by an OCR engine.
#include "platform/host/linux/desktop/square_title.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/ocr.h"

namespace melvar::desktop_test {
namespace {

using host::desktop::Pixels;
using host::desktop::renderSquareTitle;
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

}  // namespace
}  // namespace melvar::desktop_test
