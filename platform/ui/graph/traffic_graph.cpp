/*
 * Stores timestamped speed samples in a fixed array and paints them as the graph. addDownload
 * appends, while drawRect passes the stored samples through currentLayout to layoutGraph and has
 * render replay the result as text and strokes. One clock, uptime_, both stamps the samples and
 * gives the layout its current time, so the two can be compared.
 */
#include "platform/ui/graph/traffic_graph.h"

#include <cstring>
#include <type_traits>

#include "platform/host/app/process_info.h"

namespace melvar::platform {
namespace {

double systemUptime() {
  return host::ProcessInfo::shared().systemUptime();
}

// NaN fails every comparison, so it lands here as 0 along with negative values.
double atLeastZero(double value) {
  return value > 0 ? value : 0;
}

static_assert(std::is_trivially_copyable_v<GraphSample>, "samples move as one block");

}  // namespace

double systemTextWidth(const std::string& text, double size) {
  return host::AttributedString(text, {host::Font::systemFont(size), host::Color::black(), {}})
      .size()
      .width;
}

// An empty `uptime` is replaced here, so addDownload and currentLayout can call uptime_ unchecked.
TrafficGraph::TrafficGraph(host::Rect frame, std::function<double()> uptime)
    : View(frame), uptime_(uptime ? std::move(uptime) : systemUptime) {}

void TrafficGraph::addDownload(double down, double up, bool valid) {
  if (count_ == kCapacity) {
    // The shift keeps the samples oldest first, as layoutGraph expects. When full, entries 1 to
    // 319 move to 0 to 318 and the new one goes in at 319. The ranges overlap, hence memmove.
    std::memmove(&samples_[0], &samples_[1], (kCapacity - 1) * sizeof(GraphSample));
    count_ = kCapacity - 1;
  }
  samples_[count_] = GraphSample{uptime_(), atLeastZero(down), atLeastZero(up), valid};
  ++count_;
  if (window() != nullptr && window()->visible) setNeedsDisplay(true);
}

void TrafficGraph::text(const std::string& text, host::Point at, host::Color color, double size,
                        host::GraphicsContext& context) const {
  host::AttributedString(text, {host::Font::systemFont(size), color, {}}).drawAtPoint(context, at);
}

GraphLayout TrafficGraph::currentLayout() const {
  return layoutGraph(bounds().size.width, uptime_(), samples(), systemTextWidth);
}

void TrafficGraph::drawRect(host::GraphicsContext& context, host::Rect dirty) {
  View::drawRect(context, dirty);
  // The whole picture is drawn whatever part was asked for: it is small and cheap.
  render(currentLayout(), context);
}

void TrafficGraph::render(const GraphLayout& layout, host::GraphicsContext& context) const {
  auto draw = [&](const GraphText& t) { text(t.text, t.at, t.color, t.size, context); };
  draw(layout.title);
  for (const GraphPanel& panel : layout.panels) {
    draw(panel.label);
    draw(panel.peak);

    context.setStrokeColor(layout.gridColor);
    host::BezierPath grid;
    grid.setLineWidth(layout.gridLineWidth);
    for (const GraphSegment& segment : panel.grid) {
      grid.moveTo(segment.from);
      grid.lineTo(segment.to);
    }
    // Stroked before the plot, so the curve lies over the grid.
    grid.stroke(context);

    // The clip must end with this panel, or it would also cut the next panel's texts and the
    // captions.
    context.saveState();
    context.clip(panel.clip);
    host::BezierPath plot;
    plot.setLineWidth(layout.plotLineWidth);
    for (const host::BezierPath::Element& element : panel.plot) {
      if (element.kind == host::BezierPath::Element::Kind::Move) {
        plot.moveTo(element.point);
      } else {
        plot.lineTo(element.point);
      }
    }
    context.setStrokeColor(panel.color);
    plot.stroke(context);
    context.restoreState();
  }
  for (const GraphText& caption : layout.captions) draw(caption);
}

}  // namespace melvar::platform
