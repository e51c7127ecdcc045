// The model's menu as dbusmenu items: one DbusmenuMenuitem per model item, its properties
// following the item's title, state, enabled and hidden flags and key equivalent.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_MODULE_DBUSMENU_LAYOUT_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_MODULE_DBUSMENU_LAYOUT_H

#include <libdbusmenu-glib/menuitem.h>

#include <vector>

#include "platform/host/linux/desktop/module_abi.h"

namespace melvar::host::desktop {

// The dbusmenu id of the model's item `index` (the root is 0).
inline int dbusmenuId(int index) {
  return index + 1;
}

// A new root holding the whole menu of `model`; `items` receives each model item's menuitem
// (not owned: the root owns them).
DbusmenuMenuitem* buildDbusmenu(const VostrelModel& model, std::vector<DbusmenuMenuitem*>& items);

// Sets the properties of `menuitem` from `item`; dbusmenu itself tells hosts only about the
// properties whose value changed.
void applyDbusmenuProperties(DbusmenuMenuitem* menuitem, const VostrelItem& item);

}  // namespace melvar::host::desktop

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_MODULE_DBUSMENU_LAYOUT_H
