/*
 * Turns timed samples into positioned text, grid lines and path elements for two stacked panels,
 * and draws nothing itself. layoutGraph sets the shared title, captions and grid color and runs
 * layoutPanel once per PanelKind, which holds what differs between the panels. Samples must come
 * oldest first: the last one is taken as the newest, and neighbours are compared to find gaps. No
 * state outlives a call, and text is measured through the caller's textWidth.
 */
#include "platform/ui/graph/graph_layout.h"

#include <algorithm>
#include <charconv>

namespace melvar::platform {
namespace {

constexpr double kMargin = 18;
constexpr double kPlotHeight = 66;

const char* const kUnits[] = {"Б/с", "КиБ/с", "МиБ/с", "ГиБ/с"};

// Correctly rounded, ties to the even digit, a point as separator, whatever the locale.
std::string fixed(double value, int decimals) {
  char buffer[400];  // the largest double has 309 integer digits
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) return "?";
  return std::string(buffer, end);
}

struct PanelKind {
  double offset;
  const char* name;
  host::Color color;
  // A member pointer, so that one layout routine reads either direction of a sample.
  double GraphSample::*value;
};

GraphPanel layoutPanel(const PanelKind& kind, double width, double now,
                       std::span<const GraphSample> samples, const TextWidth& textWidth) {
  const double start = now - kGraphWindowSeconds;
  const double plotWidth = width - 2 * kMargin;
  const double off = kind.offset;
  auto shown = [&](const GraphSample& s) { return s.valid && s.time >= start; };

  GraphPanel panel;
  panel.color = kind.color;
  for (const GraphSample& s : samples) {
    if (shown(s) && s.*kind.value > panel.peakValue) panel.peakValue = s.*kind.value;
  }
  // Headroom of a tenth keeps the peak off the top edge: a peak of 2000 gives 2200 and is drawn 60
  // of the 66 units high. The floor keeps the divisor above zero and small traffic low.
  panel.scale = std::max(panel.peakValue * 1.1, 1024.0);

  // The newest sample speaks for itself: an older valid one never stands in for it.
  std::string current = "—";
  if (!samples.empty()) {
    const GraphSample& newest = samples.back();
    if (newest.valid && now - newest.time <= kGraphFreshSeconds) {
      current = graphValue(newest.*kind.value);
    }
  }
  panel.label = {std::string(kind.name) + "  " + current, {kMargin, off + 32}, kind.color, 12};

  std::string peak = "макс. " + graphValue(panel.peakValue);
  double peakWidth = textWidth(peak, 10);
  panel.peak = {peak, {width - kMargin - peakWidth, off + 34}, host::Color::secondaryLabel(), 10};

  for (int i = 0; i < 3; ++i) {
    // At 57, 90 and 123 below the panel's offset: the top, middle and base of the plot.
    double y = off + 57 + 33 * i;
    panel.grid[i] = {{kMargin, y}, {width - kMargin, y}};
  }
  panel.clip = {{kMargin, off + 57}, {plotWidth, kPlotHeight}};

  using Kind = host::BezierPath::Element::Kind;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const GraphSample& s = samples[i];
    if (!shown(s)) continue;
    // y grows downward, so zero lies on the base line and a larger value gets a smaller y.
    host::Point point{kMargin + (s.time - start) / kGraphWindowSeconds * plotWidth,
                      off + 123 - kPlotHeight * (s.*kind.value) / panel.scale};
    // A hidden neighbour or a long gap starts a new stretch, so no line is drawn across time
    // without data.
    bool startsStretch =
        i == 0 || !shown(samples[i - 1]) || s.time - samples[i - 1].time > kGraphFreshSeconds;
    panel.plot.push_back({startsStretch ? Kind::Move : Kind::Line, point});
  }
  return panel;
}

}  // namespace

std::string graphValue(double v) {
  if (v < 1024) return fixed(v, 0) + " " + kUnits[0];
  int divisions = 0;
  // Stops at the last unit however large the value; 1536 takes one division and gives 1.5 КиБ/с.
  while (divisions < 3 && v >= 1024) {
    v /= 1024;
    ++divisions;
  }
  return fixed(v, 1) + " " + kUnits[divisions];
}

GraphLayout layoutGraph(double width, double now, std::span<const GraphSample> samples,
                        const TextWidth& textWidth) {
  const host::Color secondary = host::Color::secondaryLabel();
  GraphLayout layout;
  layout.title = {"АКТИВНОСТЬ СЕТИ · 5 МИНУТ", {kMargin, 8}, secondary, 10};
  const PanelKind kinds[] = {
      {0, "↓ Загрузка", host::Color::systemBlue(), &GraphSample::down},
      {110, "↑ Отдача", host::Color::systemOrange(), &GraphSample::up},
  };
  for (int i = 0; i < 2; ++i) {
    layout.panels[i] = layoutPanel(kinds[i], width, now, samples, textWidth);
  }
  // The second panel's base is at 110 + 123 = 233, so the captions sit just under it.
  layout.captions = {GraphText{"−5 мин", {kMargin, 239}, secondary, 10},
                     GraphText{"сейчас", {width - 53, 239}, secondary, 10}};
  layout.gridColor = host::Color::separator().withAlpha(0.5);
  return layout;
}

}  // namespace melvar::platform
