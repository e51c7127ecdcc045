// Text without a text library: nothing is drawn. It is measured with a fixed advance per
// character and line, so layouts still get sizes of the right order; the figures are this
// host's own and match no font.
#include <algorithm>
#include <string>

#include "platform/host/gfx/graphics.h"

namespace melvar::host {
namespace {

constexpr double kAdvance = 0.6;  // of the point size, per character
constexpr double kLineHeight = 1.2;

std::size_t characters(const std::string& line) {
  // UTF-8 continuation bytes start no character.
  return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

Size AttributedString::size() const {
  const double pointSize = attributes_.font.pointSize();
  double lineHeight = pointSize * kLineHeight;
  if (const auto& paragraph = attributes_.paragraph) {
    if (paragraph->minimumLineHeight > 0)
      lineHeight = std::max(lineHeight, paragraph->minimumLineHeight);
    if (paragraph->maximumLineHeight > 0)
      lineHeight = std::min(lineHeight, paragraph->maximumLineHeight);
  }
  Size size;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text_.find('\n', start);
    const std::string line = text_.substr(start, end == std::string::npos ? end : end - start);
    size.width = std::max(size.width, static_cast<double>(characters(line)) * pointSize * kAdvance);
    size.height += lineHeight;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return size;
}

void AttributedString::drawAtPoint(GraphicsContext&, Point) const {}

void AttributedString::drawInRect(GraphicsContext&, Rect) const {}

}  // namespace melvar::host
