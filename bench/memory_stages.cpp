// What the text and drawing stack adds to resident memory, stage by stage: the status title
// measured and drawn in the monospaced font (all that an idle meter needs), then the graph's
// system font and a full graph render (only when the menu opens). Prints one JSON object of
// VmRSS / RssAnon / RssFile in KiB after each stage.
#include <cairo.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/host/gfx/graphics.h"
#include "platform/host/linux/gfx/surface.h"
#include "platform/ui/graph/traffic_graph.h"

namespace {

long statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

void stage(const char* name, bool last = false) {
  std::printf("\"%s\":{\"rss\":%ld,\"anon\":%ld,\"file\":%ld}%s", name, statusField("VmRSS"),
              statusField("RssAnon"), statusField("RssFile"), last ? "" : ",");
}

void drawInto(double width, double height,
              const std::function<void(melvar::host::GraphicsContext&)>& f) {
  melvar::host::SurfacePtr surface(cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(width * 2), static_cast<int>(height * 2)));
  melvar::host::CairoPtr cr(cairo_create(surface.get()));
  cairo_scale(cr.get(), 2, 2);
  melvar::host::GraphicsContext context(cr.get(), height, false);
  f(context);
  cairo_surface_flush(surface.get());
}

}  // namespace

int main() {
  std::printf("{");
  stage("start");
  const melvar::host::AttributedString title(
      "↓ 1.2 КБ/с\n↑ 20 Б/с",
      {melvar::host::Font::monospacedSystemFont(9), melvar::host::Color::black(), {}});
  const melvar::host::Size size = title.size();
  stage("title_measured");
  drawInto(size.width, 20, [&](melvar::host::GraphicsContext& context) {
    title.drawInRect(context, {{0, 0}, {size.width, 20}});
  });
  stage("title_drawn");
  (void)melvar::platform::systemTextWidth("макс. 9.8 КиБ/с", 10);
  stage("system_font_measured");
  double clock = 1000;
  melvar::platform::TrafficGraph graph({{0, 0}, {330, 260}}, [&] { return clock; });
  for (int i = 0; i < 320; ++i) {
    clock = 1000 + 0.9 * i;
    graph.addDownload(1000.0 * i, 100.0 * i, true);
  }
  drawInto(330, 260, [&](melvar::host::GraphicsContext& context) {
    graph.drawRect(context, graph.bounds());
  });
  stage("graph_drawn", true);
  std::printf("}\n");
  return 0;
}
