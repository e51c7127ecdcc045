// The system fonts by name, and a graphics context that keeps its state but paints nothing: this
// host has no drawing library.
#include "platform/host/gfx/graphics.h"

namespace melvar::host {

Font Font::systemFont(double size) {
  return Font("System", size, FontWeight::Regular, false);
}

Font Font::monospacedSystemFont(double size, FontWeight weight) {
  return Font("System Monospaced", size, weight, true);
}

void GraphicsContext::saveState() {
  saved_.push_back(stroke_);
}

void GraphicsContext::restoreState() {
  if (saved_.empty()) return;
  stroke_ = saved_.back();
  saved_.pop_back();
}

void GraphicsContext::clip(Rect) {}

void GraphicsContext::fillRect(Rect, Color) {}

void BezierPath::stroke(GraphicsContext&) const {}

}  // namespace melvar::host
