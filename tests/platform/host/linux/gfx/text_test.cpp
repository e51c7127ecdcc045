#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/host/gfx/graphics.h"
#include "tests/platform/host/linux/gfx/pixels.h"

namespace {

using melvar::host::AttributedString;
using melvar::host::Color;
using melvar::host::Font;
using melvar::host::ParagraphStyle;
using melvar::host::TextAlignment;
using melvar::host::TextAttributes;

std::string canonical(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.string();
}

AttributedString text(const std::string& s, Font font, std::optional<ParagraphStyle> p = {}) {
  return AttributedString(s, TextAttributes{font, Color::black(), p});
}

TEST(TextMeasure, WidthIsInPointsAndScalesWithSize) {
  const std::string sample = "макс. 9.8 КиБ/с";
  double at10 = text(sample, Font::systemFont(10)).size().width;
  double at20 = text(sample, Font::systemFont(20)).size().width;
  double at5 = text(sample, Font::systemFont(5)).size().width;
  // A 10-point string of fifteen characters is some tens of points wide, never pixels at 96 dpi.
  EXPECT_GT(at10, 40);
  EXPECT_LT(at10, 110);
  // Unhinted metrics: the width is linear in the size, fractions kept.
  EXPECT_NEAR(at20, 2 * at10, 0.01 * at10);
  EXPECT_NEAR(at5, at10 / 2, 0.01 * at10);
}

// With both faces installed, text uses a font configuration that holds only them, and every
// character the program draws is in one of them: nothing falls back to a missing glyph.
TEST(TextFonts, OwnConfigurationHoldsTheTwoFacesAndCoversEveryCharacterDrawn) {
  const char* files[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                         "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"};
  for (const char* file : files) {
    if (access(file, R_OK) != 0) GTEST_SKIP() << file << " is not installed";
  }
  ASSERT_GT(text("0", Font::monospacedSystemFont(9)).size().width, 0);

  FcConfig* current = FcConfigGetCurrent();
  ASSERT_NE(current, nullptr);
  FcFontSet* system = FcConfigGetFonts(current, FcSetSystem);
  EXPECT_TRUE(system == nullptr || system->nfont == 0) << "the system's fonts were read";
  FcFontSet* own = FcConfigGetFonts(current, FcSetApplication);
  ASSERT_NE(own, nullptr);
  std::set<std::string> loaded;
  std::vector<FcCharSet*> charsets;
  for (int i = 0; i < own->nfont; ++i) {
    FcChar8* file = nullptr;
    FcCharSet* charset = nullptr;
    if (FcPatternGetString(own->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
      loaded.insert(canonical(reinterpret_cast<const char*>(file)));
    }
    if (FcPatternGetCharSet(own->fonts[i], FC_CHARSET, 0, &charset) == FcResultMatch) {
      charsets.push_back(charset);
    }
  }
  EXPECT_EQ(loaded, (std::set<std::string>{canonical(files[0]), canonical(files[1])}));
  EXPECT_EQ(own->nfont, 2);

  // Cyrillic, the arrows, dashes and signs of the title, the menu and the graph.
  const FcChar32 drawn[] = {0x0416, 0x044F, 0x0401, 0x2193, 0x2191, 0x2195, 0x2014,
                            0x2212, 0x00B7, 0x2026, 0x2318, 0x2713, 0x203A};
  for (const FcChar32 c : drawn) {
    bool covered = false;
    for (FcCharSet* charset : charsets) covered = covered || FcCharSetHasChar(charset, c);
    EXPECT_TRUE(covered) << "U+" << std::hex << c;
  }
}

TEST(TextMeasure, MonospacedDigitsHaveEqualAdvances) {
  Font mono = Font::monospacedSystemFont(9);
  double one = text("0", mono).size().width;
  EXPECT_NEAR(text("0123456789", mono).size().width, 10 * one, 1e-6);
  EXPECT_GT(text("0", Font::systemFont(9)).size().width, 0);
  EXPECT_NE(text("il", Font::systemFont(9)).size().width,
            text("MW", Font::systemFont(9)).size().width);
}

TEST(TextMeasure, LineHeightFollowsParagraphLimits) {
  Font mono = Font::monospacedSystemFont(9);
  double natural = text("↓ 1.5 КиБ/с", mono).size().height;
  EXPECT_GT(natural, 9);

  struct Case {
    double minimum, maximum, expected;
  } cases[] = {
      {10, 10, 20},  // two 10-point lines fill 20 points exactly
      {30, 0, 60},   // a minimum above the natural height wins
      {0, 5, 10},    // a maximum below it wins
      {0, 0, 0},     // neither: natural height (checked below)
  };
  for (const Case& c : cases) {
    ParagraphStyle p{TextAlignment::Right, c.minimum, c.maximum};
    double h = text("↓ 1.5 КиБ/с\n↑ 12 Б/с", mono, p).size().height;
    if (c.expected > 0) {
      EXPECT_DOUBLE_EQ(h, c.expected) << c.minimum << "/" << c.maximum;
    } else {
      EXPECT_NEAR(h, 2 * natural, 0.01);
    }
  }
}

// A title is measured line by line and what a line measured is kept: a line seen before in one
// font is not taken for itself in another, and a title is as wide as its widest line, whatever
// lines came before. Text that Pango breaks elsewhere too (a carriage return) keeps each line's
// own limits.
TEST(TextMeasure, LinesMeasuredBeforeAreNotTakenForOthers) {
  const Font small = Font::systemFont(9);
  const Font big = Font::systemFont(18);
  const double down = text("4.7M", small).size().width;
  const double up = text("152K", small).size().width;
  const double natural = text("4.7M", small).size().height;
  EXPECT_NEAR(text("4.7M", big).size().width, 2 * down, 0.05);
  EXPECT_NE(down, up);
  for (const char* title : {"4.7M\n152K", "152K\n4.7M", "4.7M\n4.7M"}) {
    const melvar::host::Size size = text(title, small).size();
    const bool both = std::string(title).find("152K") != std::string::npos;
    EXPECT_DOUBLE_EQ(size.width, both ? std::max(down, up) : down) << title;
    EXPECT_NEAR(size.height, 2 * natural, 1e-9) << title;
  }
  ParagraphStyle limited{TextAlignment::Right, 0, 5};
  EXPECT_DOUBLE_EQ(text("4.7M\r152K", small, limited).size().height, 10);
  EXPECT_DOUBLE_EQ(text("4.7M\n152K", small, limited).size().height, 10);
}

// Two lines of different lengths right-aligned in an unflipped picture of the title's own width:
// both end at the right edge, and the first line sits in the upper 10 points.
TEST(TextDraw, RightAlignedLinesShareTheRightEdge) {
  ParagraphStyle p{TextAlignment::Right, 10, 10};
  AttributedString title = text("↓ 1536.0 КиБ/с\n↑ 0 Б/с", Font::monospacedSystemFont(9), p);
  melvar::host::Size size = title.size();
  double width = std::ceil(size.width);
  const double scale = 4;
  melvar::testing::Pixels pixels({width, 20}, /*flipped=*/false, scale,
                                 [&](melvar::host::GraphicsContext& c) {
                                   title.drawInRect(c, {{0, 0}, {width, 20}});
                                 });
  int band = int(10 * scale);
  auto topRight = pixels.rightmost(0, band), bottomRight = pixels.rightmost(band, 2 * band);
  auto topLeft = pixels.leftmost(0, band), bottomLeft = pixels.leftmost(band, 2 * band);
  ASSERT_TRUE(topRight && bottomRight && topLeft && bottomLeft);
  // The glyphs' ink ends within a point of the edge (side bearings), and at the same place.
  EXPECT_GT(*topRight, pixels.width() - 1 - scale);
  EXPECT_GT(*bottomRight, pixels.width() - 1 - scale);
  EXPECT_NEAR(*topRight, *bottomRight, scale);
  // The longer first line is on top and starts near the left; the short one starts far right.
  EXPECT_LT(*topLeft, 2 * scale);
  EXPECT_GT(*bottomLeft, pixels.width() / 3);
}

TEST(TextDraw, DrawAtPointCountsFromTheContextsOrigin) {
  AttributedString label = text("сейчас", Font::systemFont(10));
  double h = label.size().height;
  for (bool flipped : {true, false}) {
    melvar::testing::Pixels pixels({60, 40}, flipped, 2, [&](melvar::host::GraphicsContext& c) {
      label.drawAtPoint(c, {2, 0});
    });
    int textRows = int(std::ceil(h * 2));
    // Flipped: the point is the top-left corner; unflipped: the bottom-left one.
    EXPECT_EQ(pixels.anyInk(0, textRows), flipped);
    EXPECT_EQ(pixels.anyInk(80 - textRows, 80), !flipped);
  }
}

TEST(TextDraw, DrawInRectClipsToTheRect) {
  AttributedString label = text("WWWWWWWWWWWWWWWWWWWW", Font::systemFont(10));
  melvar::testing::Pixels pixels({100, 40}, true, 1, [&](melvar::host::GraphicsContext& c) {
    label.drawInRect(c, {{0, 0}, {100, 14}});
  });
  // The text wraps at the rect's width, and the wrapped part below the rect is not drawn.
  EXPECT_TRUE(pixels.anyInk(0, 14));
  EXPECT_FALSE(pixels.anyInk(14, 40));
}

}  // namespace
