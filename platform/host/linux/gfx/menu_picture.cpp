/*
 * Measures a list of menu rows, paints them as one menu panel and writes the picture as a PNG
 * file. The size comes first: menuPictureSize adds up the row heights and widens the panel to its
 * widest row. Painting then walks the same rows with a running top edge. Both passes take heights
 * from rowHeight, so the last row ends exactly at the bottom padding, and a change to how tall a
 * row is drawn belongs there. Text is measured and drawn through rowString, which keeps both on
 * the same font.
 */
#include "platform/host/gfx/menu_picture.h"

#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/host/linux/gfx/surface.h"

namespace melvar::host {
namespace {

constexpr double kRowHeight = 22;
constexpr double kSeparatorHeight = 11;
constexpr double kPadding = 5;    // above the first and below the last row
constexpr double kTextLeft = 24;  // room for the check mark column
constexpr double kRight = 14;
constexpr double kKeyGap = 24;  // between a title and its shortcut or submenu arrow
constexpr double kFontSize = 13;
constexpr double kCorner = 8;

AttributedString rowString(const std::string& text, Color color) {
  return AttributedString(text, {Font::systemFont(kFontSize), color, {}});
}

double rowHeight(const MenuRow& row) {
  if (row.hidden) return 0;
  if (row.view != nullptr) return row.view->frame().size.height;
  if (row.separator) return kSeparatorHeight;
  // A title of several lines (the details text) makes its row taller.
  return std::max(kRowHeight, rowString(row.title, Color::black()).size().height + 6);
}

std::string shortcut(const std::string& key) {
  // Only a single ASCII letter gets the command sign: "q" becomes "⌘Q", while longer keys pass
  // unchanged. The casts matter because the cctype functions are undefined for negative char
  // values.
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
    return "⌘" +
           std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
  }
  return key;
}

// What the right end of a row shows: the submenu arrow, the shortcut, or nothing.
std::string trailer(const MenuRow& row) {
  if (row.hasSubmenu) return "›";
  return row.keyEquivalent.empty() ? "" : shortcut(row.keyEquivalent);
}

// The width a row needs to show all of its title (its widest line) and its trailer.
double rowWidth(const MenuRow& row) {
  if (row.hidden || row.separator) return 0;
  if (row.view != nullptr) return row.view->frame().size.width;
  // A title 80 wide with a shortcut 20 wide needs 24 + 80 + 14, then 24 + 20 more: 162 in all.
  double width = kTextLeft + rowString(row.title, Color::black()).size().width + kRight;
  const std::string end = trailer(row);
  if (!end.empty()) width += kKeyGap + rowString(end, Color::black()).size().width;
  return width;
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Starts without a current point, so no stray line runs in from earlier drawing. The four arcs
  // go clockwise from the top right corner, and cairo_arc itself adds the straight edges between
  // them.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Text vertically centred in the row of `height` that starts at `top`.
void rowText(GraphicsContext& context, const std::string& text, Color color, double x, double top,
             double height, bool alignRight = false) {
  AttributedString string = rowString(text, color);
  Size size = string.size();
  // When aligning right, x is the right edge of the text, not the left.
  double left = alignRight ? x - size.width : x;
  string.drawAtPoint(context, {left, top + (height - size.height) / 2});
}

void drawRow(GraphicsContext& context, const MenuRow& row, double top, double width) {
  cairo_t* cr = cairoOf(context);
  if (row.view != nullptr) {
    Size size = row.view->frame().size;
    cairo_save(cr);
    // Moves the origin to the row's top left corner, so the view draws in its own coordinates. The
    // clip keeps it inside its frame, and the restore undoes both before the next row.
    cairo_translate(cr, 0, top);
    cairo_rectangle(cr, 0, 0, size.width, size.height);
    cairo_clip(cr);
    GraphicsContext inner(cr, size.height, row.view->isFlipped());
    row.view->drawRect(inner, row.view->bounds());
    cairo_restore(cr);
    return;
  }
  if (row.separator) {
    // The line is one unit high in the middle of its row: with top at 27 it covers 32 to 33. In a
    // menu 200 wide it runs from 10 to 190.
    context.fillRect(
        {{kPadding + 5, top + kSeparatorHeight / 2 - 0.5}, {width - 2 * kPadding - 10, 1}},
        Color::separator());
    return;
  }
  Color ink = row.enabled ? Color{0, 0, 0, 0.85} : Color{0, 0, 0, 0.25};
  double height = rowHeight(row);
  if (row.state == MenuRow::State::On) rowText(context, "✓", ink, 8, top, height);
  if (row.state == MenuRow::State::Mixed) rowText(context, "–", ink, 9, top, height);
  context.saveState();
  context.clip({{0, top}, {width - kRight, height}});
  rowText(context, row.title, ink, kTextLeft, top, height);
  context.restoreState();
  if (row.hasSubmenu) {
    rowText(context, "›", ink, width - kRight, top, height, true);
  } else if (!row.keyEquivalent.empty()) {
    rowText(context, shortcut(row.keyEquivalent), Color::secondaryLabel(), width - kRight, top,
            height, true);
  }
}

}  // namespace

Size menuPictureSize(const std::vector<MenuRow>& rows, double width) {
  double height = 2 * kPadding;
  for (const MenuRow& row : rows) {
    height += rowHeight(row);
    // The given width is a minimum: asked for 150 with a row needing 162.3, the menu becomes 163
    // wide. An empty list keeps that width and is as tall as the two paddings.
    width = std::max(width, std::ceil(rowWidth(row)));
  }
  return {width, height};
}

bool renderMenuPNG(const std::vector<MenuRow>& rows, double width, const std::string& path,
                   double scale) {
  const Size size = menuPictureSize(rows, width);
  width = size.width;
  const double height = size.height;
  return renderToPNG({width, height}, scale, path, [&](cairo_t* cr) {
    // The half unit inset keeps the whole one unit outline inside the picture and, at scale 1, on
    // full pixels instead of straddling two.
    roundedRect(cr, 0.5, 0.5, width - 1, height - 1, kCorner);
    cairo_set_source_rgba(cr, 0.965, 0.965, 0.965, 1);
    // Keeps the path, which the outline below strokes.
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.18);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    // Flipped, so that drawAtPoint takes its point as the top left corner of the text, as rowText
    // computes it.
    GraphicsContext context(cr, height, /*flipped=*/true);
    double top = kPadding;
    for (const MenuRow& row : rows) {
      // drawRow does not look at the hidden flag, so hidden rows must be dropped here.
      if (row.hidden) continue;
      drawRow(context, row, top, width);
      top += rowHeight(row);
    }
    return true;
  });
}

}  // namespace melvar::host
