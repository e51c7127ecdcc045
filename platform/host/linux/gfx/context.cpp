// The system fonts, the graphics context's drawing state and paths: the thin layer over Cairo.
#include <cairo.h>

#include "platform/host/gfx/graphics.h"
#include "platform/host/linux/gfx/surface.h"

namespace melvar::host {

Font Font::systemFont(double size) {
  return Font("DejaVu Sans", size, FontWeight::Regular, false);
}

Font Font::monospacedSystemFont(double size, FontWeight weight) {
  return Font("DejaVu Sans Mono", size, weight, true);
}

// stroke_ lives outside Cairo's state, so cairo_save alone would not bring it back. Each push
// pairs with one cairo_save, which lets restoreState tell from saved_ whether a save is left to
// undo.
void GraphicsContext::saveState() {
  cairo_save(cairoOf(*this));
  saved_.push_back(stroke_);
}

void GraphicsContext::restoreState() {
  // An unbalanced restore would corrupt Cairo's state stack; ignore it instead.
  if (saved_.empty()) return;
  cairo_restore(cairoOf(*this));
  stroke_ = saved_.back();
  saved_.pop_back();
}

// Cairo intersects the new clip with the current one, so calls can only narrow it; restoring a
// state saved earlier widens it again.
void GraphicsContext::clip(Rect rect) {
  cairo_t* cr = cairoOf(*this);
  Point topLeft = deviceTopLeft(rect);
  // A path left pending in the context would otherwise join the clip region.
  cairo_new_path(cr);
  cairo_rectangle(cr, topLeft.x, topLeft.y, rect.size.width, rect.size.height);
  cairo_clip(cr);
}

void GraphicsContext::fillRect(Rect rect, Color color) {
  cairo_t* cr = cairoOf(*this);
  Point topLeft = deviceTopLeft(rect);
  cairo_new_path(cr);
  cairo_rectangle(cr, topLeft.x, topLeft.y, rect.size.width, rect.size.height);
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
  cairo_fill(cr);
}

void BezierPath::stroke(GraphicsContext& context) const {
  cairo_t* cr = cairoOf(context);
  cairo_new_path(cr);
  for (const Element& element : elements_) {
    Point p = context.toDevice(element.point);
    if (element.kind == Element::Kind::Move) {
      cairo_move_to(cr, p.x, p.y);
    } else {
      // With no Move before it, Cairo treats the first line as a move, so it only sets the start.
      cairo_line_to(cr, p.x, p.y);
    }
  }
  // Set on every stroke, since fillRect leaves its own colour as the source.
  Color c = context.strokeColor();
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  cairo_set_line_width(cr, lineWidth_);
  cairo_stroke(cr);
}

}  // namespace melvar::host
