// Menus and their items, as a retained model: the application sets properties, a user
// interface (or a test) reads them, opens the menu and chooses items.
#ifndef MELVAR_PLATFORM_HOST_APP_MENU_H
#define MELVAR_PLATFORM_HOST_APP_MENU_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/app/object.h"
#include "platform/host/gfx/graphics.h"

namespace melvar::host {

enum class ControlState { Off = 0, On = 1, Mixed = -1 };

enum KeyModifier : unsigned {
  kModifierNone = 0,
  kModifierShift = 1u << 17,
  kModifierControl = 1u << 18,
  kModifierOption = 1u << 19,
  kModifierCommand = 1u << 20,
};

class Menu;

class MenuItem : public Object {
 public:
  explicit MenuItem(std::string title = "", std::string action = "",
                    std::string keyEquivalent = "");
  static std::shared_ptr<MenuItem> separatorItem();

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  const std::string& action() const { return action_; }
  void setAction(std::string action) { action_ = std::move(action); }
  Responder* target() const { return target_; }
  void setTarget(Responder* target) { target_ = target; }  // not owned
  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  const std::string& keyEquivalent() const { return key_; }
  void setKeyEquivalent(std::string key) { key_ = std::move(key); }
  unsigned keyEquivalentModifierMask() const { return modifiers_; }
  void setKeyEquivalentModifierMask(unsigned mask) { modifiers_ = mask; }
  ControlState state() const { return state_; }
  void setState(ControlState state) {
    state_ = state;
    hasState_ = true;
  }
  // True once the program has set the state: the row is a toggle for the rest of its life,
  // whether on or off (desktops that build a row once keep its kind).
  bool hasState() const { return hasState_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  bool isSeparatorItem() const { return separator_; }
  const std::shared_ptr<Menu>& submenu() const { return submenu_; }
  void setSubmenu(std::shared_ptr<Menu> submenu) { submenu_ = std::move(submenu); }
  const std::shared_ptr<View>& view() const { return view_; }
  void setView(std::shared_ptr<View> view);
  Menu* menu() const { return menu_; }

  // What choosing the item does: sends its action to its target. False when nothing answers
  // (no action, no target, disabled or hidden item).
  bool choose();

 private:
  friend class Menu;
  std::string title_;
  std::string action_;
  Responder* target_ = nullptr;
  long tag_ = 0;
  std::string key_;
  unsigned modifiers_ = kModifierCommand;  // the platform default, shown only with a key
  ControlState state_ = ControlState::Off;
  bool hasState_ = false;
  bool enabled_ = true;
  bool hidden_ = false;
  bool separator_ = false;
  std::shared_ptr<Menu> submenu_;
  std::shared_ptr<View> view_;
  Menu* menu_ = nullptr;
};

class MenuDelegate {
 public:
  virtual ~MenuDelegate() = default;
  virtual void menuWillOpen(Menu& menu) { (void)menu; }
  virtual void menuDidClose(Menu& menu) { (void)menu; }
};

class Menu : public Object {
 public:
  explicit Menu(std::string title = "");
  ~Menu() override;

  const std::string& title() const { return title_; }
  MenuDelegate* delegate() const { return delegate_; }
  void setDelegate(MenuDelegate* delegate) { delegate_ = delegate; }  // not owned
  bool autoenablesItems() const { return autoenables_; }
  void setAutoenablesItems(bool value) { autoenables_ = value; }

  void addItem(std::shared_ptr<MenuItem> item);
  // `index` past the end appends.
  void insertItem(std::shared_ptr<MenuItem> item, size_t index);
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
  size_t numberOfItems() const { return items_.size(); }
  MenuItem* itemAt(size_t index) const;
  MenuItem* itemWithTag(long tag) const;

  // Automatic enabling, as done before the menu shows: an item is enabled exactly when its
  // target answers its action.
  void update();
  // The menu's views sit in this window, visible while the menu is open.
  Window& window() { return window_; }
  bool isOpen() const { return window_.visible; }
  // What a click on the status item does: tells the delegate, updates, shows.
  void open();
  void close();

 private:
  std::string title_;
  MenuDelegate* delegate_ = nullptr;
  bool autoenables_ = true;
  std::vector<std::shared_ptr<MenuItem>> items_;
  Window window_;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_MENU_H
