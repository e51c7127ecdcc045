// The model's menu as dbusmenu items: one DbusmenuMenuitem per model item, its properties
// following the item's title, state, enabled and hidden flags. A title of several lines becomes
// one row per line, as hosts draw a row's label on one line.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_DBUSMENU_LAYOUT_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_DBUSMENU_LAYOUT_H

#include <libdbusmenu-glib/menuitem.h>

#include <string>
#include <vector>

#include "platform/host/linux/desktop/status_model.h"

namespace melvar::host::desktop {

// The dbusmenu id of the model's item `index` (the root is 0).
inline int dbusmenuId(int index) {
  return index + 1;
}

// The lines of an item's title as its rows show them: one for most items, none for a
// separator or a view, at most kMaxLines.
inline constexpr size_t kMaxLines = 32;
std::vector<std::string> rowLines(const MenuItem& item);

// The dbusmenu id of line `line` (from 1: line 0 is the item's own row) of item `index`.
inline int dbusmenuLineId(int index, size_t line) {
  return 1000000 + index * static_cast<int>(kMaxLines) + static_cast<int>(line);
}

// A model item's rows: its own, then one more for each further line of its title.
struct DbusmenuRows {
  DbusmenuMenuitem* item = nullptr;
  std::vector<DbusmenuMenuitem*> lines;
};

// A new root holding the whole menu of `menu`; `rows` receives each model item's rows (not
// owned: the root owns them).
DbusmenuMenuitem* buildDbusmenu(const std::vector<StatusModel::Row>& menu,
                                std::vector<DbusmenuRows>& rows);

// Sets the properties of `rows` from `item`, each only when its value differs from what the
// row holds, so that hosts hear of changes only. False when the item now has a different
// number of lines: its rows must be built again. With `heldLabels`, the labels stay as they
// are (no host shows the menu, and the speeds in them change at every refresh): it is set when
// one of them is no longer the item's.
bool applyDbusmenuProperties(const DbusmenuRows& rows, const MenuItem& item,
                             bool* heldLabels = nullptr);

}  // namespace melvar::host::desktop

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_DBUSMENU_LAYOUT_H
