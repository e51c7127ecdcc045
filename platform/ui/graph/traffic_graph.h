// The menu's five-minute graph of download and upload speed. It keeps the last 320 samples in
// place (appending never allocates) and draws them whenever it is asked to.
#ifndef MELVAR_PLATFORM_UI_GRAPH_TRAFFIC_GRAPH_H
#define MELVAR_PLATFORM_UI_GRAPH_TRAFFIC_GRAPH_H

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/host/gfx/graphics.h"
#include "platform/ui/graph/graph_layout.h"

namespace melvar::platform {

class TrafficGraph : public host::View {
 public:
  static constexpr std::size_t kCapacity = 320;

  // `uptime` answers the system uptime in seconds; by default the host's, which stops in
  // suspend.
  explicit TrafficGraph(host::Rect frame, std::function<double()> uptime = {});

  bool isFlipped() const override { return true; }

  // One tick's sample. Negative and NaN speeds are kept as 0; the 321st sample drops the oldest.
  // Asks for a redraw only while the view's window is visible.
  void addDownload(double down, double up, bool valid);

  // Draws `text` with its top-left corner at `at`, in the system font of `size` points.
  void text(const std::string& text, host::Point at, host::Color color, double size,
            host::GraphicsContext& context) const;

  void drawRect(host::GraphicsContext& context, host::Rect dirty) override;

  std::uint64_t count() const { return count_; }
  std::span<const GraphSample> samples() const { return {samples_.data(), count_}; }
  // What drawRect would draw now, measured in the system font.
  GraphLayout currentLayout() const;

 private:
  void render(const GraphLayout& layout, host::GraphicsContext& context) const;

  std::array<GraphSample, kCapacity> samples_{};
  std::uint64_t count_ = 0;
  std::function<double()> uptime_;
};

// Width of `text` in the system font of `size` points, as the graph's texts are drawn.
double systemTextWidth(const std::string& text, double size);

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_UI_GRAPH_TRAFFIC_GRAPH_H
