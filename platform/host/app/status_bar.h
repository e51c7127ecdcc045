// The system status bar and its items. Each item has a button (what the bar shows) and may have
// a menu that opens when the button is clicked.
#ifndef MELVAR_PLATFORM_HOST_APP_STATUS_BAR_H
#define MELVAR_PLATFORM_HOST_APP_STATUS_BAR_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/app/menu.h"
#include "platform/host/gfx/graphics.h"

namespace melvar::host {

inline constexpr double kVariableStatusItemLength = -1;
// Room a variable-length item leaves around its content.
inline constexpr double kStatusItemPadding = 8;

enum class ImagePosition { NoImage = 0, ImageOnly = 1, ImageLeft = 2, ImageRight = 3 };

class StatusItem;

class StatusBarButton {
 public:
  const Font& font() const { return font_; }
  void setFont(Font font);
  // The plain title: shown as text in the button's font.
  const std::string& title() const { return attributedTitle_.string(); }
  void setTitle(std::string title);
  // For a plain title, that title in the button's font.
  const AttributedString& attributedTitle() const { return attributedTitle_; }
  void setAttributedTitle(AttributedString title);
  const std::shared_ptr<Image>& image() const { return image_; }
  void setImage(std::shared_ptr<Image> image) { image_ = std::move(image); }
  ImagePosition imagePosition() const { return imagePosition_; }
  void setImagePosition(ImagePosition position) { imagePosition_ = position; }
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string text) { toolTip_ = std::move(text); }
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string text) { accessibilityLabel_ = std::move(text); }
  const std::string& accessibilityValue() const { return accessibilityValue_; }
  void setAccessibilityValue(std::string text) { accessibilityValue_ = std::move(text); }
  bool wraps() const { return wraps_; }
  void setWraps(bool value) { wraps_ = value; }
  bool usesSingleLineMode() const { return singleLine_; }
  void setUsesSingleLineMode(bool value) { singleLine_ = value; }
  // Width from the item's length; a variable-length item fits its content plus padding.
  Rect frame() const;

  explicit StatusBarButton(const StatusItem& item);

 private:
  const StatusItem& item_;
  Font font_;
  bool plainTitle_ = true;
  AttributedString attributedTitle_;
  std::shared_ptr<Image> image_;
  ImagePosition imagePosition_ = ImagePosition::NoImage;
  std::string toolTip_;
  std::string accessibilityLabel_;
  std::string accessibilityValue_;
  bool wraps_ = false;
  bool singleLine_ = true;
};

class StatusItem {
 public:
  // Width of a text in a font, in points.
  using Measure = std::function<double(const std::string&, const Font&)>;

  // Without a measure, widths are the services' text widths.
  StatusItem(double length, Measure measure);
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  double length() const { return length_; }
  void setLength(double length) { length_ = length; }
  StatusBarButton& button() { return button_; }
  const StatusBarButton& button() const { return button_; }
  const std::shared_ptr<Menu>& menu() const { return menu_; }
  void setMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }
  // A click on the button: opens the menu, if there is one.
  bool openMenu();
  void closeMenu();

  double measure(const std::string& text, const Font& font) const { return measure_(text, font); }

 private:
  double length_;
  Measure measure_;
  StatusBarButton button_;
  std::shared_ptr<Menu> menu_;
};

class StatusBar {
 public:
  static StatusBar& system();

  std::shared_ptr<StatusItem> statusItem(double length);
  const std::vector<std::shared_ptr<StatusItem>>& items() const { return items_; }
  void removeStatusItem(const std::shared_ptr<StatusItem>& item);

 private:
  std::vector<std::shared_ptr<StatusItem>> items_;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_STATUS_BAR_H
