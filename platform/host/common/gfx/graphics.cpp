// The parts of the drawing model that need no drawing library: colours, fonts as values, the
// context's geometry, paths as lists, images and views as holders of their drawing.
#include "platform/host/gfx/graphics.h"

namespace melvar::host {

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
Color Color::secondaryLabel() {
  return {0, 0, 0, 0.5};
}
Color Color::separator() {
  return {0, 0, 0, 0.1};
}

Color Color::withAlpha(double value) const {
  Color copy = *this;
  copy.alpha = value;
  return copy;
}

Font::Font(std::string family, double size, FontWeight weight, bool monospaced)
    : family_(std::move(family)), size_(size), weight_(weight), monospaced_(monospaced) {}

GraphicsContext::GraphicsContext(void* native, double height, bool flipped)
    : native_(native), height_(height), flipped_(flipped), stroke_(Color::black()) {}

Point GraphicsContext::toDevice(Point point) const {
  return flipped_ ? point : Point{point.x, height_ - point.y};
}

Point GraphicsContext::deviceTopLeft(Rect rect) const {
  return flipped_ ? rect.origin : Point{rect.origin.x, height_ - rect.origin.y - rect.size.height};
}

void GraphicsContext::setStrokeColor(Color color) {
  stroke_ = color;
}

void BezierPath::moveTo(Point point) {
  elements_.push_back({Element::Kind::Move, point});
}

void BezierPath::lineTo(Point point) {
  elements_.push_back({Element::Kind::Line, point});
}

AttributedString::AttributedString(std::string text, TextAttributes attributes)
    : text_(std::move(text)), attributes_(std::move(attributes)) {}

Image::Image(Size size, bool flipped, DrawingHandler handler)
    : size_(size), flipped_(flipped), handler_(std::move(handler)) {}

bool Image::draw(GraphicsContext& context, Rect rect) const {
  return handler_ ? handler_(context, rect) : false;
}

View::View(Rect frame) : frame_(frame) {}

View::~View() = default;

void View::drawRect(GraphicsContext&, Rect) {}

}  // namespace melvar::host
