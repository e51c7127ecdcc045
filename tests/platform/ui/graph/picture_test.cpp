// Renders the graph from a fixed five minutes of samples, alone and inside an open menu, into the
// build folder, and checks how the menu picture lays its rows out. The pictures of docs/ come from
// tests/pictures, which drives the real application.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/host/gfx/menu_picture.h"
#include "platform/ui/graph/traffic_graph.h"

namespace {

using melvar::host::MenuRow;

// Two and a half minutes of a download with a burst, then a reset tick, a quiet stretch and a
// second burst; the upload follows at a fraction.
void feed(melvar::platform::TrafficGraph& graph, double& clock) {
  for (int i = 0; i < 150; ++i) {
    clock = 1000 + 2 * i;
    double t = i / 150.0;
    double down = 40000 + 30000 * std::sin(t * 19) +
                  260000 * std::exp(-std::pow((t - 0.3) * 14, 2)) +
                  180000 * std::exp(-std::pow((t - 0.78) * 20, 2));
    double up =
        6000 + 3500 * std::sin(t * 31 + 1) + 40000 * std::exp(-std::pow((t - 0.32) * 16, 2));
    graph.addDownload(down, up, i != 95);
  }
}

struct Rgba {
  int r, g, b, a;
};

Rgba pixelAt(cairo_surface_t* s, int x, int y) {
  auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  uint32_t p = reinterpret_cast<const uint32_t*>(row)[x];
  return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255), int(p >> 24)};
}

TEST(GraphPicture, DrawsBothPlotsInTheirColours) {
  double clock = 0;
  melvar::platform::TrafficGraph graph({{0, 0}, {330, 260}}, [&] { return clock; });
  feed(graph, clock);
  const std::string path = GRAPH_PICTURE_DIR "/graph.png";
  ASSERT_TRUE(graph.writePNG(path, 2));

  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(png), 660);
  ASSERT_EQ(cairo_image_surface_get_height(png), 520);
  // Look along each plot's column at the newest sample for its line colour.
  auto layout = graph.currentLayout();
  auto colourNear = [&](const melvar::host::Point& p, bool wantBlue) {
    int x = int(p.x * 2) - 2;
    for (int y = int(p.y * 2) - 4; y <= int(p.y * 2) + 4; ++y) {
      Rgba c = pixelAt(png, x, y);
      if (c.a < 200) continue;
      if (wantBlue ? (c.b > 200 && c.r < 60) : (c.r > 200 && c.b < 60)) return true;
    }
    return false;
  };
  EXPECT_TRUE(colourNear(layout.panels[0].plot.back().point, true));
  EXPECT_TRUE(colourNear(layout.panels[1].plot.back().point, false));
  // Nothing of the plot escapes below its clip: the row under the lowest grid line is empty
  // except where a text might be, which there is not at x 100.
  EXPECT_LT(pixelAt(png, 200, int((123 + 3) * 2)).a, 30);
  cairo_surface_destroy(png);
}

TEST(GraphPicture, OpenMenuWithTheGraph) {
  double clock = 0;
  melvar::platform::TrafficGraph graph({{0, 0}, {330, 260}}, [&] { return clock; });
  feed(graph, clock);
  std::vector<MenuRow> rows = {
      {.title = "vostrel · Автовыбор сети / VPN", .enabled = false},
      {.view = &graph},
      {.title = "Скорость: ↓ 39.8 КиБ/с  ↑ 7.1 КиБ/с\nСегодня: ↓ 1.2 ГиБ  ↑ 96.4 МиБ\n"
                "Всего: ↓ 48.6 ГиБ  ↑ 3.1 ГиБ\nЗа сеанс: ↓ 310.5 МиБ  ↑ 22.0 МиБ\n"
                "Интерфейсы: TCP/UDP"},
      {.title = "", .hidden = true},
      {.separator = true},
      {.title = "Показывать скорость в строке меню", .state = MenuRow::State::On},
      {.title = "Интервал обновления", .hasSubmenu = true},
      {.title = "Энергосбережение: минимум 10 с", .enabled = false},
      {.separator = true},
      {.title = "Запускать при входе в систему", .state = MenuRow::State::Off},
      {.separator = true},
      {.title = "Завершить vostrel", .keyEquivalent = "q"},
  };
  const std::string path = GRAPH_PICTURE_DIR "/menu.png";
  ASSERT_TRUE(melvar::host::renderMenuPNG(rows, 330, path, 2));
  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  // Graph 260 + 6 rows of 22 + a taller details row + 3 separators of 11 + padding 10; the hidden
  // row takes no room.
  int height = cairo_image_surface_get_height(png);
  EXPECT_GT(height, 2 * (260 + 7 * 22 + 3 * 11 + 10) + 2 * 4 * 13);
  EXPECT_LT(height, 2 * (260 + 7 * 22 + 3 * 11 + 10) + 2 * 4 * 22);
  EXPECT_EQ(cairo_image_surface_get_width(png), 660);
  cairo_surface_destroy(png);
  EXPECT_FALSE(melvar::host::renderMenuPNG(rows, 330, GRAPH_PICTURE_DIR "/no/such/dir.png"));
}

// A real menu is as wide as its widest row needs: a long title is never cut, and a shortcut or
// submenu arrow keeps its distance from the title it belongs to.
TEST(GraphPicture, MenuWidensToItsWidestRow) {
  auto width = [](const std::string& text) {
    return melvar::host::AttributedString(
               text, {melvar::host::Font::systemFont(13), melvar::host::Color::black(), {}})
        .size()
        .width;
  };
  const std::string longTitle = "Всего: ↓ 1023.9 ГиБ  ↑ 1023.9 ГиБ, и ещё очень длинный хвост";
  const std::string lines = "короткая\n" + longTitle + "\nкороткая";
  struct Case {
    const char* name;
    MenuRow row;
    double atLeast;
  };
  const Case cases[] = {
      {"a short row keeps the given width", {.title = "Завершить", .keyEquivalent = "q"}, 0},
      {"a long title", {.title = longTitle}, width(longTitle)},
      {"the widest of several lines", {.title = lines}, width(longTitle)},
      {"a long title and its shortcut",
       {.title = longTitle, .keyEquivalent = "q"},
       width(longTitle) + width("⌘Q")},
      {"a long title and its submenu arrow",
       {.title = longTitle, .hasSubmenu = true},
       width(longTitle) + width("›")},
  };
  const double shortWidth = melvar::host::menuPictureSize({cases[0].row}, 330).width;
  EXPECT_EQ(shortWidth, 330);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double wide = melvar::host::menuPictureSize({cases[0].row, c.row}, 330).width;
    EXPECT_GE(wide, c.atLeast + 24 + 14);  // the check-mark column and the right margin
    EXPECT_LE(wide, std::max(330.0, c.atLeast + 24 + 14 + 40));
  }
  // A trailer costs room beside the title: the row with a shortcut is wider than the bare one.
  EXPECT_GT(melvar::host::menuPictureSize({cases[3].row}, 330).width,
            melvar::host::menuPictureSize({cases[1].row}, 330).width);
  std::vector<MenuRow> rows{cases[3].row};
  const std::string path = GRAPH_PICTURE_DIR "/wide_menu.png";
  ASSERT_TRUE(melvar::host::renderMenuPNG(rows, 330, path, 1));
  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png),
            static_cast<int>(melvar::host::menuPictureSize(rows, 330).width));
  cairo_surface_destroy(png);
}

}  // namespace
