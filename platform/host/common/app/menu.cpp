/*
 * Keeps a menu's items in order, works out which are enabled and passes a chosen item's action to
 * its target. Items are shared, but each points back to its menu without owning it; inserting sets
 * that pointer and destroying the menu clears it. An item's view has the menu's window for as long
 * as the pointer is set.
 */
#include "platform/host/app/menu.h"

namespace melvar::host {

MenuItem::MenuItem(std::string title, std::string action, std::string keyEquivalent)
    : title_(std::move(title)), action_(std::move(action)), key_(std::move(keyEquivalent)) {}

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
  auto item = std::make_shared<MenuItem>();
  item->separator_ = true;
  item->enabled_ = false;
  return item;
}

void MenuItem::setView(std::shared_ptr<View> view) {
  if (view_ && menu_ != nullptr) view_->setWindow(nullptr);
  view_ = std::move(view);
  if (view_ && menu_ != nullptr) view_->setWindow(&menu_->window());
}

bool MenuItem::choose() {
  if (separator_ || hidden_ || !enabled_ || action_.empty() || target_ == nullptr) return false;
  return target_->perform(action_, this);
}

Menu::Menu(std::string title) : title_(std::move(title)) {}

Menu::~Menu() {
  // Items can outlive the menu through other owners, so none may keep a pointer to it or to its
  // window.
  for (auto& item : items_) {
    if (item->view_) item->view_->setWindow(nullptr);
    item->menu_ = nullptr;
  }
}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
  insertItem(std::move(item), items_.size());
}

void Menu::insertItem(std::shared_ptr<MenuItem> item, size_t index) {
  if (!item) return;
  // An index past the end appends: 9 in a menu of 3 items becomes 3.
  if (index > items_.size()) index = items_.size();
  item->menu_ = this;
  if (item->view_) item->view_->setWindow(&window_);
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

MenuItem* Menu::itemAt(size_t index) const {
  return index < items_.size() ? items_[index].get() : nullptr;
}

MenuItem* Menu::itemWithTag(long tag) const {
  for (const auto& item : items_) {
    if (item->tag() == tag) return item.get();
  }
  return nullptr;
}

void Menu::update() {
  if (!autoenables_) return;
  for (auto& item : items_) {
    if (item->separator_) continue;
    // Recomputed at each opening, so an enabled state set earlier does not last while autoenabling
    // is on.
    item->enabled_ = !item->action_.empty() && item->target_ != nullptr &&
                     item->target_->respondsTo(item->action_);
    if (item->submenu_) item->enabled_ = true;  // a submenu opens whatever its item's action
  }
}

void Menu::open() {
  if (delegate_ != nullptr) delegate_->menuWillOpen(*this);
  // Runs after the delegate's call, so that items it adds or changes there are enabled correctly
  // in this opening.
  update();
  window_.visible = true;
}

void Menu::close() {
  window_.visible = false;
  if (delegate_ != nullptr) delegate_->menuDidClose(*this);
}

}  // namespace melvar::host
