/*
 * Checks the geometry, texts and colours that layoutGraph computes, without drawing anything. The
 * helpers fix the view's width, the current time and the measured text width, so each expected
 * coordinate can be worked out by hand. Samples are described by their age and listed oldest
 * first; the results are read from two panels, download at index 0 and upload at index 1.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/graph/graph_layout.h"

namespace {

using melvar::host::Color;
using Kind = melvar::host::BezierPath::Element::Kind;
using melvar::platform::GraphLayout;
using melvar::platform::GraphSample;

constexpr double kWidth = 330;
constexpr double kNow = 10000;
constexpr double kMeasured = 60;  // every text measures 60 points in these tests

GraphLayout layout(const std::vector<GraphSample>& samples, double now = kNow) {
  return melvar::platform::layoutGraph(kWidth, now, samples, [](const std::string&, double size) {
    EXPECT_EQ(size, 10);  // only the peak label is measured, in the 10-point system font
    return kMeasured;
  });
}

// Turns an age in seconds into an absolute time before kNow, so a larger age lies further left in
// the plot. The upload defaults to 0 for tests that look at the download panel alone.
GraphSample at(double age, double down, double up = 0, bool valid = true) {
  return {kNow - age, down, up, valid};
}

// Reduces a plot to its path commands: a Move starts a new stretch and a Line joins a point to the
// one before it.
std::vector<Kind> kinds(const melvar::platform::GraphPanel& panel) {
  std::vector<Kind> out;
  for (const auto& e : panel.plot) out.push_back(e.kind);
  return out;
}

TEST(GraphLayout, TimeRunsAcrossThePlotAndOlderSamplesDropOut) {
  // More than a minute apart, so each shown sample starts a stretch of its own.
  auto l = layout({at(301, 5000), at(300, 100), at(150, 100), at(0, 100)});
  const auto& plot = l.panels[0].plot;
  ASSERT_EQ(plot.size(), 3u);
  // The plot spans 330 - 2 * 18 = 294 points for 300 seconds, so x = 18 + (300 - age) / 300 * 294.
  // An age of 300 is still inside and lands on 18, 150 on 165 and 0 on 312.
  EXPECT_DOUBLE_EQ(plot[0].point.x, 18);
  EXPECT_DOUBLE_EQ(plot[1].point.x, 165);
  EXPECT_DOUBLE_EQ(plot[2].point.x, 312);
  // The 301-second-old sample counts for nothing, not even the peak.
  EXPECT_EQ(l.panels[0].peakValue, 100);
  EXPECT_EQ(l.panels[0].peak.text, "макс. 100 Б/с");
}

TEST(GraphLayout, SmallValuesUseTheMinimumScale) {
  // The scale is the peak plus a tenth, but at least 1024. 930 * 1.1 = 1023 stays just under that
  // floor, so both panels fall back to it.
  auto l = layout({at(10, 930, 0), at(5, 512, 512)});
  EXPECT_EQ(l.panels[0].scale, 1024);
  EXPECT_EQ(l.panels[1].scale, 1024);
  // 512 is half the scale, so the point rises half of the 66-point plot height above the lowest
  // line: 123 - 33 = 90.
  EXPECT_DOUBLE_EQ(l.panels[0].plot[1].point.y, 90);   // the download panel's middle line
  EXPECT_DOUBLE_EQ(l.panels[1].plot[1].point.y, 200);  // the upload panel's middle line
  EXPECT_DOUBLE_EQ(l.panels[1].plot[0].point.y, 233);  // 0 lies on the lowest line
}

TEST(GraphLayout, PeakSetsTheScaleAndItsLabelIsRightAligned) {
  auto l = layout({at(20, 2000), at(10, 10000), at(0, 3000)});
  const auto& down = l.panels[0];
  EXPECT_DOUBLE_EQ(down.scale, 11000);
  // 10000 / 11000 of 66 points is 60, and 123 - 60 = 63; the tolerance absorbs floating-point
  // rounding in the division.
  EXPECT_NEAR(down.plot[1].point.y, 63, 1e-9);
  EXPECT_EQ(down.peak.text, "макс. 9.8 КиБ/с");
  // The label's left edge is 330 - 18 - 60 = 252, so its right edge meets the plot's at 312.
  EXPECT_EQ(down.peak.at, (melvar::host::Point{kWidth - 18 - kMeasured, 34}));
  EXPECT_EQ(down.peak.size, 10);
  EXPECT_EQ(down.peak.color, Color::secondaryLabel());
}

TEST(GraphLayout, CurrentValueIsTheNewestSampleWhileFresh) {
  // A reading counts as current up to and including 60 seconds. An invalid newest sample blanks
  // both labels even though a valid one is only 10 seconds old: the layout does not search back
  // for an older value.
  struct Case {
    const char* what;
    std::vector<GraphSample> samples;
    const char* down;
    const char* up;
  } cases[] = {
      {"a minute old", {at(60, 1536, 0)}, "↓ Загрузка  1.5 КиБ/с", "↑ Отдача  0 Б/с"},
      {"just over a minute", {at(61, 1536, 0)}, "↓ Загрузка  —", "↑ Отдача  —"},
      {"newest invalid", {at(10, 1536, 7), at(0, 0, 0, false)}, "↓ Загрузка  —", "↑ Отдача  —"},
      {"no samples", {}, "↓ Загрузка  —", "↑ Отдача  —"},
  };
  for (const Case& c : cases) {
    auto l = layout(c.samples);
    EXPECT_EQ(l.panels[0].label.text, c.down) << c.what;
    EXPECT_EQ(l.panels[1].label.text, c.up) << c.what;
  }
}

TEST(GraphLayout, EmptyGraphHasGridAndZeroPeakButNoLine) {
  // With no samples there is no peak, so the scale must come from the 1024 floor; a scale of 0
  // would leave nothing to divide by.
  auto l = layout({});
  for (const auto& panel : l.panels) {
    EXPECT_EQ(panel.peak.text, "макс. 0 Б/с");
    EXPECT_TRUE(panel.plot.empty());
    EXPECT_EQ(panel.scale, 1024);
  }
}

TEST(GraphLayout, GapsAndHiddenSamplesBreakTheLine) {
  // The jump from age 75 to age 5 is 70 seconds, more than the 60 that still join, so the last
  // sample begins a new stretch.
  auto gap = layout({at(85, 1), at(80, 2), at(75, 3), at(5, 4)});
  EXPECT_EQ(kinds(gap.panels[0]), (std::vector{Kind::Move, Kind::Line, Kind::Line, Kind::Move}));

  // Exactly 60 seconds still joins; a lone shown sample between hidden ones is a bare move.
  auto lone = layout({at(200, 1), at(140, 2), at(30, 0, 0, false), at(20, 5), at(10, 0, 0, false)});
  EXPECT_EQ(kinds(lone.panels[0]), (std::vector{Kind::Move, Kind::Line, Kind::Move}));
  // Hidden samples add no path element, so index 2 is the sample aged 20: 18 + 274.4 = 292.4.
  EXPECT_DOUBLE_EQ(lone.panels[0].plot[2].point.x, 18 + 280.0 / 300 * 294);
}

TEST(GraphLayout, FixedMarksSitWhereTheyBelong) {
  auto l = layout({});
  const Color secondary = Color::secondaryLabel();
  EXPECT_EQ(l.title,
            (melvar::platform::GraphText{"АКТИВНОСТЬ СЕТИ · 5 МИНУТ", {18, 8}, secondary, 10}));
  EXPECT_EQ(l.captions[0], (melvar::platform::GraphText{"−5 мин", {18, 239}, secondary, 10}));
  // A fixed position, not one derived from the measured width: right-aligning with the stub's 60
  // points would give 252.
  EXPECT_EQ(l.captions[1], (melvar::platform::GraphText{"сейчас", {277, 239}, secondary, 10}));
  EXPECT_EQ(l.gridColor, Color::separator().withAlpha(0.5));
  EXPECT_EQ(l.gridLineWidth, 0.5);
  EXPECT_EQ(l.plotLineWidth, 1.6);

  const Color colours[] = {Color::systemBlue(), Color::systemOrange()};
  for (int i = 0; i < 2; ++i) {
    const auto& panel = l.panels[i];
    // The upload panel repeats the download panel 110 points lower: grid lines at 57, 90 and 123
    // become 167, 200 and 233. The clip is exactly as high as the two 33-point gaps.
    double off = 110 * i;
    EXPECT_EQ(panel.label.at, (melvar::host::Point{18, off + 32}));
    EXPECT_EQ(panel.label.size, 12);
    EXPECT_EQ(panel.label.color, colours[i]);
    EXPECT_EQ(panel.color, colours[i]);
    EXPECT_EQ(panel.clip, (melvar::host::Rect{{18, off + 57}, {294, 66}}));
    for (int g = 0; g < 3; ++g) {
      EXPECT_EQ(panel.grid[g], (melvar::platform::GraphSegment{{18, off + 57 + 33 * g},
                                                               {312, off + 57 + 33 * g}}));
    }
  }
}

// The unit is chosen from the unrounded value, so rounding can show 1024 of a smaller unit:
// 1048575 / 1024 is 1023.999 and prints as 1024.0. GiB is the largest unit, so 2^40 prints as
// 1024.0 of those.
TEST(GraphValue, UnitsStopAtGibAndRoundExactly) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0 Б/с"},
      {0.5, "0 Б/с"},  // exact halves go to the even digit
      {2.5, "2 Б/с"},
      {1023, "1023 Б/с"},
      {1023.5, "1024 Б/с"},  // below 1024, so still bytes
      {1024, "1.0 КиБ/с"},
      {1280, "1.2 КиБ/с"},  // 1.25 exactly: even digit
      {1536, "1.5 КиБ/с"},
      {10000, "9.8 КиБ/с"},
      {1048575, "1024.0 КиБ/с"},
      {std::ldexp(1, 20), "1.0 МиБ/с"},
      {std::ldexp(1, 30), "1.0 ГиБ/с"},
      {std::ldexp(1, 40), "1024.0 ГиБ/с"},
  };
  for (const Case& c : cases) EXPECT_EQ(melvar::platform::graphValue(c.value), c.text) << c.value;
}

}  // namespace
