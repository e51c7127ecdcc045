// Where every mark of the traffic graph goes, computed without drawing anything: the texts with
// their positions, sizes and colours, the grid, the clip rectangles and the plot paths. The view
// hands the result to the graphics layer; tests read it directly.
#ifndef MELVAR_PLATFORM_UI_GRAPH_GRAPH_LAYOUT_H
#define MELVAR_PLATFORM_UI_GRAPH_GRAPH_LAYOUT_H

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/host/gfx/graphics.h"

namespace melvar::platform {

// One tick's speeds. `time` is the system uptime in seconds when it arrived.
struct GraphSample {
  double time = 0;
  double down = 0;
  double up = 0;
  bool valid = false;
};

struct GraphText {
  std::string text;
  host::Point at;  // top-left corner, flipped coordinates
  host::Color color;
  double size = 0;
  bool operator==(const GraphText&) const = default;
};

struct GraphSegment {
  host::Point from;
  host::Point to;
  bool operator==(const GraphSegment&) const = default;
};

struct GraphPanel {
  GraphText label;  // panel name and current value
  GraphText peak;   // right-aligned five-minute peak
  std::array<GraphSegment, 3> grid;
  host::Rect clip;
  std::vector<host::BezierPath::Element> plot;
  host::Color color;
  double peakValue = 0;
  double scale = 0;
};

struct GraphLayout {
  GraphText title;
  std::array<GraphPanel, 2> panels;  // download, then upload
  std::array<GraphText, 2> captions;
  host::Color gridColor;
  double gridLineWidth = 0.5;
  double plotLineWidth = 1.6;
};

inline constexpr double kGraphWindowSeconds = 300;
inline constexpr double kGraphFreshSeconds = 60;

// Width of `text` in the system font of `size` points.
using TextWidth = std::function<double(const std::string& text, double size)>;

// The whole picture for a view `width` points wide at uptime `now`, samples oldest first.
GraphLayout layoutGraph(double width, double now, std::span<const GraphSample> samples,
                        const TextWidth& textWidth);

// A speed as the graph writes it: "512 Б/с", "9.8 КиБ/с", ... up to ГиБ/с, which keeps growing.
std::string graphValue(double bytesPerSecond);

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_UI_GRAPH_GRAPH_LAYOUT_H
