// The model as the desktop module sees it: a flat, depth-first record of the status item and
// its menus, kept up to date in place so that a wake-up in which nothing changed compares and
// copies nothing.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_MODEL_SNAPSHOT_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_MODEL_SNAPSHOT_H

#include <memory>
#include <string>
#include <vector>

#include "platform/host/app/menu.h"
#include "platform/host/app/status_bar.h"
#include "platform/host/linux/desktop/module_abi.h"

namespace melvar::host::linux_host {

struct ItemRecord {
  std::string title;
  std::string key;
  std::string viewLabel;
  unsigned modifiers = 0;
  int parent = -1;
  int state = 0;
  bool checkable = false;
  bool enabled = true;
  bool hidden = false;
  bool separator = false;
  bool hasSubmenu = false;
  bool hasView = false;
  Size viewSize;
  bool operator==(const ItemRecord&) const = default;
};

class ModelSnapshot {
 public:
  // Brings the record in line with `item` (none: an empty record); true when anything changed.
  bool update(const StatusItem* item);

  const VostrelModel& model() const { return model_; }
  const std::vector<ItemRecord>& records() const { return records_; }
  // The model's item behind a number of the last snapshot; null when it is gone.
  std::shared_ptr<MenuItem> item(int index) const;
  const std::shared_ptr<Image>& picture() const { return picture_; }
  // What the status item shows before its first picture: its plain title in its font.
  const std::string& plainTitle() const { return title_; }
  const Font& font() const { return font_; }
  bool showsPlainTitle() const { return !picture_; }

 private:
  void walk(const Menu& menu, int parent, size_t& next, bool& changed, bool& layout);
  void refreshModel();

  std::vector<ItemRecord> records_;
  std::vector<std::weak_ptr<MenuItem>> items_;
  std::vector<VostrelItem> cItems_;
  std::string title_;
  std::string tooltip_;
  std::string accessibilityLabel_;
  std::string accessibility_;
  Font font_ = Font::systemFont(13);
  double length_ = 0;
  Size pictureSize_;
  std::shared_ptr<Image> picture_;
  VostrelModel model_{};
};

// Views that asked to be redrawn since the last call, cleared as the desktop will draw them.
bool takeViewRedraws(const ModelSnapshot& snapshot);

}  // namespace melvar::host::linux_host

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_MODEL_SNAPSHOT_H
