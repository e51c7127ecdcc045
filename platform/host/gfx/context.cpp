// Colours, fonts, the graphics context and paths: the thin layer over Cairo.
#include <cairo.h>

#include "platform/host/gfx/graphics.h"

namespace host {

// Light-appearance values: the menu is drawn on a light background.
Color Color::black() {
  return {0, 0, 0, 1};
}
Color Color::systemBlue() {
  return {0.0, 122.0 / 255, 1.0, 1};
}
Color Color::systemOrange() {
  return {1.0, 149.0 / 255, 0.0, 1};
}
// Half-transparent black, so it takes on the background: over white it comes out mid grey.
Color Color::secondaryLabel() {
  return {0, 0, 0, 0.5};
}
Color Color::separator() {
  return {0, 0, 0, 0.1};
}

// Replaces the alpha rather than scaling it: a colour at 0.5 given 0.2 ends at 0.2, not 0.1.
Color Color::withAlpha(double value) const {
  Color copy = *this;
  copy.alpha = value;
  return copy;
}

Font::Font(std::string family, double size, FontWeight weight, bool monospaced)
    : family_(std::move(family)), size_(size), weight_(weight), monospaced_(monospaced) {}

Font Font::systemFont(double size) {
  return Font("DejaVu Sans", size, FontWeight::Regular, false);
}

Font Font::monospacedSystemFont(double size, FontWeight weight) {
  return Font("DejaVu Sans Mono", size, weight, true);
}

GraphicsContext::GraphicsContext(cairo_t* cairo, double height, bool flipped)
    : cairo_(cairo), height_(height), flipped_(flipped), stroke_(Color::black()) {}

Point GraphicsContext::toDevice(Point point) const {
  return flipped_ ? point : Point{point.x, height_ - point.y};
}

// An unflipped rect has its origin at the bottom left, so its height is subtracted as well: in a
// context 100 high, y 10 and height 20 give a device top of 70.
Point GraphicsContext::deviceTopLeft(Rect rect) const {
  return flipped_ ? rect.origin : Point{rect.origin.x, height_ - rect.origin.y - rect.size.height};
}

void GraphicsContext::saveState() {
  cairo_save(cairo_);
  // The stroke colour lives outside Cairo's state, so it is stacked in step with cairo_save().
  saved_.push_back(stroke_);
}

void GraphicsContext::restoreState() {
  // An unbalanced restore would corrupt Cairo's state stack; ignore it instead.
  if (saved_.empty()) return;
  cairo_restore(cairo_);
  stroke_ = saved_.back();
  saved_.pop_back();
}

void GraphicsContext::clip(Rect rect) {
  Point topLeft = deviceTopLeft(rect);
  cairo_new_path(cairo_);
  cairo_rectangle(cairo_, topLeft.x, topLeft.y, rect.size.width, rect.size.height);
  // Cairo intersects the new clip with the current one, so the area can only shrink until
  // restoreState() brings back the saved one.
  cairo_clip(cairo_);
}

void GraphicsContext::setStrokeColor(Color color) {
  stroke_ = color;
}

void GraphicsContext::fillRect(Rect rect, Color color) {
  Point topLeft = deviceTopLeft(rect);
  cairo_new_path(cairo_);
  cairo_rectangle(cairo_, topLeft.x, topLeft.y, rect.size.width, rect.size.height);
  // Changes Cairo's source but not stroke_; BezierPath::stroke() sets the source again before it
  // draws.
  cairo_set_source_rgba(cairo_, color.red, color.green, color.blue, color.alpha);
  cairo_fill(cairo_);
}

void BezierPath::moveTo(Point point) {
  elements_.push_back({Element::Kind::Move, point});
}

void BezierPath::lineTo(Point point) {
  elements_.push_back({Element::Kind::Line, point});
}

// Points are converted here, not when they are added, so one path suits flipped and unflipped
// contexts. A leading line without a move only sets the starting point, as cairo_line_to() does
// without a current point.
void BezierPath::stroke(GraphicsContext& context) const {
  cairo_t* cr = context.cairo();
  cairo_new_path(cr);
  for (const Element& element : elements_) {
    Point p = context.toDevice(element.point);
    if (element.kind == Element::Kind::Move) {
      cairo_move_to(cr, p.x, p.y);
    } else {
      cairo_line_to(cr, p.x, p.y);
    }
  }
  Color c = context.strokeColor();
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  cairo_set_line_width(cr, lineWidth_);
  cairo_stroke(cr);
}

}  // namespace host
