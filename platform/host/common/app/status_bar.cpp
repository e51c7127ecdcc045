/*
 * Holds the status bar's items and works out the width of their buttons. An item contains its
 * button, which refers back to it for the length and the text measure. The title is kept as an
 * attributed string either way, with a flag telling whether the button's font governs it.
 */
#include "platform/host/app/status_bar.h"

#include <algorithm>

#include "platform/host/services.h"

namespace melvar::host {
namespace {

constexpr double kStatusBarHeight = 22;
constexpr double kDefaultFontSize = 13;

double measureWithLayout(const std::string& text, const Font& font) {
  const AttributedString attributed(text, TextAttributes{font, Color::black(), std::nullopt});
  // The services may supply their own width function; without one, the attributed string's own
  // size is used.
  const auto& width = services().textWidth;
  return width ? width(attributed) : attributed.size().width;
}

}  // namespace

StatusBarButton::StatusBarButton(const StatusItem& item)
    : item_(item),
      font_(Font::systemFont(kDefaultFontSize)),
      attributedTitle_("", TextAttributes{font_, Color::black(), std::nullopt}) {}

void StatusBarButton::setFont(Font font) {
  font_ = std::move(font);
  // A plain title is rebuilt to take the new font; an attributed one keeps its own attributes.
  if (plainTitle_) setTitle(title());
}

void StatusBarButton::setTitle(std::string title) {
  plainTitle_ = true;
  attributedTitle_ =
      AttributedString(std::move(title), TextAttributes{font_, Color::black(), std::nullopt});
}

void StatusBarButton::setAttributedTitle(AttributedString title) {
  plainTitle_ = false;
  attributedTitle_ = std::move(title);
}

Rect StatusBarButton::frame() const {
  double width = item_.length();
  // Only exactly -1 asks for a fitted width: an image-only button with an image 18 wide gets 18 +
  // 8 = 26. Other negative lengths end up as 0 below.
  if (width == kVariableStatusItemLength) {
    const bool imageOnly = imagePosition_ == ImagePosition::ImageOnly && image_;
    const double content = imageOnly ? image_->size().width : item_.measure(title(), font_);
    width = content + kStatusItemPadding;
  }
  return Rect{{0, 0}, {std::max(0.0, width), kStatusBarHeight}};
}

// An empty measure must be replaced here, since calling an empty std::function throws.
StatusItem::StatusItem(double length, Measure measure)
    : length_(length),
      measure_(measure ? std::move(measure) : Measure(measureWithLayout)),
      button_(*this) {}

bool StatusItem::openMenu() {
  if (!menu_) return false;
  menu_->open();
  return true;
}

void StatusItem::closeMenu() {
  if (menu_) menu_->close();
}

StatusBar& StatusBar::system() {
  static StatusBar bar;
  return bar;
}

std::shared_ptr<StatusItem> StatusBar::statusItem(double length) {
  auto item = std::make_shared<StatusItem>(length, StatusItem::Measure{});
  items_.push_back(item);
  return item;
}

void StatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
  // Drops only the bar's share; a caller still holding the item keeps it alive.
  std::erase(items_, item);
}

}  // namespace melvar::host
