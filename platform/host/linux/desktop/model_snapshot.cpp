/*
 * Flattens the status item's button and its menu tree into records reused from call to call, and
 * rebuilds the plain C model only when a comparison found a difference. update() compares the
 * button first, then walk() goes down the menus depth first, passing one running index and the
 * change flags along; leftover records are cut, serials raised and refreshModel() called last. The
 * C model borrows its texts and item array from this object, so its pointers hold only until the
 * next update that changes something.
 */
#include "platform/host/linux/desktop/model_snapshot.h"

#include <cmath>

namespace melvar::host::linux_host {
namespace {

template <typename T>
void assignIfDifferent(T& stored, const T& value, bool& changed) {
  if (stored == value) return;
  stored = value;
  changed = true;
}

int stateNumber(ControlState state) {
  return state == ControlState::On ? 1 : state == ControlState::Mixed ? -1 : 0;
}

}  // namespace

// Records are matched by position: a row inserted above two others rewrites records 0 and 1 and
// appends record 2. `next` ends as the number of items visited, which update() needs to find
// leftovers.
void ModelSnapshot::walk(const Menu& menu, int parent, size_t& next, bool& changed, bool& layout) {
  for (const auto& shared : menu.items()) {
    const MenuItem& item = *shared;
    const size_t index = next++;
    if (index == records_.size()) {
      records_.emplace_back();
      items_.emplace_back();
      layout = true;
    }
    // Not to be used after the recursive call below, which can grow records_ and move its
    // elements.
    ItemRecord& r = records_[index];
    bool itemChanged = false;
    assignIfDifferent(r.title, item.title(), itemChanged);
    assignIfDifferent(r.key, item.keyEquivalent(), itemChanged);
    assignIfDifferent(r.modifiers, item.keyEquivalentModifierMask(), itemChanged);
    assignIfDifferent(r.state, stateNumber(item.state()), itemChanged);
    assignIfDifferent(r.enabled, item.isEnabled(), itemChanged);
    assignIfDifferent(r.hidden, item.isHidden(), itemChanged);
    static const std::string kNoLabel;
    assignIfDifferent(r.viewLabel, item.view() ? item.view()->accessibilityLabel() : kNoLabel,
                      itemChanged);
    assignIfDifferent(r.viewSize, item.view() ? item.view()->frame().size : Size{}, itemChanged);
    bool kindChanged = false;
    assignIfDifferent(r.parent, parent, kindChanged);
    assignIfDifferent(r.separator, item.isSeparatorItem(), kindChanged);
    assignIfDifferent(r.hasSubmenu, static_cast<bool>(item.submenu()), kindChanged);
    assignIfDifferent(r.hasView, static_cast<bool>(item.view()), kindChanged);
    assignIfDifferent(r.checkable, item.hasState(), kindChanged);
    // Compared by identity, so a new item with the same texts still counts as a layout change and
    // the index leads to the new object; an expired pointer locks to null and differs too.
    if (items_[index].lock() != shared) {
      items_[index] = shared;
      kindChanged = true;
    }
    changed = changed || itemChanged || kindChanged;
    layout = layout || kindChanged;
    if (item.submenu()) walk(*item.submenu(), static_cast<int>(index), next, changed, layout);
  }
}

bool ModelSnapshot::update(const StatusItem* status) {
  bool changed = false;
  bool layout = false;
  bool pictureChanged = false;
  size_t next = 0;
  if (status != nullptr) {
    const StatusBarButton& button = status->button();
    assignIfDifferent(title_, button.attributedTitle().string(), changed);
    assignIfDifferent(tooltip_, button.toolTip(), changed);
    assignIfDifferent(accessibilityLabel_, button.accessibilityLabel(), changed);
    assignIfDifferent(accessibility_, button.accessibilityValue(), changed);
    const bool imageOnly = button.imagePosition() == ImagePosition::ImageOnly && button.image();
    const std::shared_ptr<Image> picture = imageOnly ? button.image() : nullptr;
    if (picture != picture_) {
      picture_ = picture;
      pictureChanged = true;
    }
    if (!picture_ && !(font_ == button.font())) {
      font_ = button.font();
      pictureChanged = true;
    }
    Size size = picture_ ? picture_->size() : Size{};
    if (!picture_) {
      // Measured in the title's own font and rounded up to whole points: a title 41.2 wide gets a
      // picture 42 wide.
      AttributedString plain(title_, TextAttributes{font_, Color::black(), std::nullopt});
      size = plain.size();
      size.width = std::ceil(size.width);
      size.height = std::ceil(size.height);
    }
    if (!(size == pictureSize_)) {
      pictureSize_ = size;
      pictureChanged = true;
    }
    assignIfDifferent(length_, button.frame().size.width, changed);
    // Has to come before walk(), which raises the same flag for menu rows; after it, a changed row
    // would count as a new picture.
    if (!picture_ && changed) pictureChanged = true;  // the plain title is the picture
    if (status->menu()) walk(*status->menu(), -1, next, changed, layout);
  }
  // After a walk of 3 items over 5 records the last two go; with no status item `next` is 0 and
  // all go.
  if (next != records_.size()) {
    records_.resize(next);
    items_.resize(next);
    layout = true;
  }
  changed = changed || layout || pictureChanged;
  if (pictureChanged) ++model_.picture_serial;
  if (changed) ++model_.menu_serial;
  if (layout) ++model_.layout_serial;
  if (changed) refreshModel();
  return changed;
}

// Takes every pointer afresh, because growing the records can move even the characters of short
// strings.
void ModelSnapshot::refreshModel() {
  cItems_.resize(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) {
    const ItemRecord& r = records_[i];
    cItems_[i] = VostrelItem{
        r.title.c_str(),  r.key.c_str(),     r.modifiers,         r.parent,     r.state,
        r.enabled,        r.hidden,          r.separator,         r.hasSubmenu, r.hasView,
        r.viewSize.width, r.viewSize.height, r.viewLabel.c_str(), r.checkable};
  }
  model_.title = title_.c_str();
  model_.tooltip = tooltip_.c_str();
  model_.accessibility_label = accessibilityLabel_.c_str();
  model_.accessibility_value = accessibility_.c_str();
  model_.length = length_;
  model_.picture_width = pictureSize_.width;
  model_.picture_height = pictureSize_.height;
  model_.items = cItems_.data();
  model_.item_count = static_cast<int>(cItems_.size());
}

std::shared_ptr<MenuItem> ModelSnapshot::item(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return nullptr;
  return items_[static_cast<size_t>(index)].lock();
}

bool takeViewRedraws(const ModelSnapshot& snapshot) {
  bool any = false;
  for (size_t i = 0; i < snapshot.records().size(); ++i) {
    // The menu may have changed since the record was made, so the item and its view are checked
    // again below.
    if (!snapshot.records()[i].hasView) continue;
    auto item = snapshot.item(static_cast<int>(i));
    if (item && item->view() && item->view()->needsDisplay()) any = true;
  }
  return any;
}

}  // namespace melvar::host::linux_host
