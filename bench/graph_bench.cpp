// The traffic graph with a full ring of 320 samples, all inside the five-minute window: the
// layout step alone and a full render of the 330 x 260 view into an image surface.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>

#include "bench/alloc_count.h"
#include "platform/host/gfx/graphics.h"
#include "platform/host/linux/gfx/surface.h"
#include "platform/ui/graph/graph_layout.h"
#include "platform/ui/graph/traffic_graph.h"

namespace {

constexpr double kWidth = 330;
constexpr double kHeight = 260;

// 320 samples 0.9 s apart (every one of them drawn), a burst and one reset tick among them.
struct FullGraph {
  FullGraph() : graph({{0, 0}, {kWidth, kHeight}}, [this] { return clock; }) {
    for (int i = 0; i < 320; ++i) {
      clock = 1000 + 0.9 * i;
      const double t = i / 320.0;
      const double down =
          40000 + 30000 * std::sin(t * 19) + 260000 * std::exp(-std::pow((t - 0.3) * 14, 2));
      graph.addDownload(down, down / 7, i != 200);
    }
  }
  double clock = 0;
  melvar::platform::TrafficGraph graph;
};

void recordAllocs(benchmark::State& state, const melvar::bench::AllocCounts& before) {
  const melvar::bench::AllocCounts after = melvar::bench::allocCounts();
  state.counters["allocs"] = static_cast<double>(after.thisThread - before.thisThread) /
                             static_cast<double>(state.iterations());
}

// The layout step with fixed text widths: no text measuring, only the geometry and the texts.
void BM_GraphLayoutPure(benchmark::State& state) {
  FullGraph full;
  const melvar::platform::TextWidth width = [](const std::string& text, double size) {
    return static_cast<double>(text.size()) * size * 0.5;
  };
  const melvar::bench::AllocCounts before = melvar::bench::allocCounts();
  for (auto _ : state) {
    melvar::platform::GraphLayout layout =
        melvar::platform::layoutGraph(kWidth, full.clock, full.graph.samples(), width);
    benchmark::DoNotOptimize(layout);
  }
  recordAllocs(state, before);
}

// The layout as the view makes it: the peak labels measured in the system font.
void BM_GraphLayout(benchmark::State& state) {
  FullGraph full;
  const melvar::bench::AllocCounts before = melvar::bench::allocCounts();
  for (auto _ : state) {
    melvar::platform::GraphLayout layout = full.graph.currentLayout();
    benchmark::DoNotOptimize(layout);
  }
  recordAllocs(state, before);
}

// drawRect into a surface of the view's size at `scale` pixels per point, cleared each time.
void BM_GraphRender(benchmark::State& state) {
  const auto scale = static_cast<double>(state.range(0));
  FullGraph full;
  melvar::host::SurfacePtr surface(cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth * scale), static_cast<int>(kHeight * scale)));
  melvar::host::CairoPtr cr(cairo_create(surface.get()));
  cairo_scale(cr.get(), scale, scale);
  melvar::host::GraphicsContext context(cr.get(), kHeight, true);
  const melvar::bench::AllocCounts before = melvar::bench::allocCounts();
  for (auto _ : state) {
    cairo_save(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr.get());
    cairo_restore(cr.get());
    full.graph.drawRect(context, full.graph.bounds());
    cairo_surface_flush(surface.get());
  }
  recordAllocs(state, before);
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) state.SkipWithError("cairo failed");
}

}  // namespace

BENCHMARK(BM_GraphLayoutPure);
BENCHMARK(BM_GraphLayout);
BENCHMARK(BM_GraphRender)->Arg(1)->Arg(2);

BENCHMARK_MAIN();
