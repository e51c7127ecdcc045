#include "platform/host/linux/desktop/module/dbusmenu_layout.h"

#include <string>

namespace melvar::host::desktop {
namespace {

constexpr unsigned kShift = 1u << 17;
constexpr unsigned kControl = 1u << 18;
constexpr unsigned kOption = 1u << 19;
constexpr unsigned kCommand = 1u << 20;

void setOrRemove(DbusmenuMenuitem* menuitem, const char* name, GVariant* value) {
  if (value != nullptr) {
    dbusmenu_menuitem_property_set_variant(menuitem, name, value);  // takes the floating ref
  } else if (dbusmenu_menuitem_property_exist(menuitem, name)) {
    dbusmenu_menuitem_property_remove(menuitem, name);
  }
}

// [["Control", "q"]]: the platform's command key is Control on these desktops.
GVariant* shortcut(const VostrelItem& item) {
  if (item.key == nullptr || item.key[0] == '\0') return nullptr;
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  if (item.modifiers & (kCommand | kControl)) g_variant_builder_add(&keys, "s", "Control");
  if (item.modifiers & kOption) g_variant_builder_add(&keys, "s", "Alt");
  if (item.modifiers & kShift) g_variant_builder_add(&keys, "s", "Shift");
  g_variant_builder_add(&keys, "s", item.key);
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
  return g_variant_builder_end(&all);
}

}  // namespace

void applyDbusmenuProperties(DbusmenuMenuitem* menuitem, const VostrelItem& item) {
  if (item.separator) {
    dbusmenu_menuitem_property_set(menuitem, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    dbusmenu_menuitem_property_set_bool(menuitem, DBUSMENU_MENUITEM_PROP_VISIBLE, !item.hidden);
    return;
  }
  // An item with a view has no title of its own: it is named by what its view shows.
  const char* label = item.has_view && item.view_label != nullptr ? item.view_label : item.title;
  dbusmenu_menuitem_property_set(menuitem, DBUSMENU_MENUITEM_PROP_LABEL,
                                 label != nullptr ? label : "");
  // What a screen reader says for the row: for the graph, its accessibility label.
  dbusmenu_menuitem_property_set(menuitem, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC,
                                 label != nullptr ? label : "");
  // A view's row has no action of its own, so the menu's automatic enabling turns it off; here
  // it is the way to the graph's window and stays choosable.
  dbusmenu_menuitem_property_set_bool(menuitem, DBUSMENU_MENUITEM_PROP_ENABLED,
                                      item.enabled || item.has_view);
  // An empty title with nothing to show would be an empty row; the model hides such a line.
  dbusmenu_menuitem_property_set_bool(menuitem, DBUSMENU_MENUITEM_PROP_VISIBLE, !item.hidden);
  // As on the menu bar, a mark shows only while the state is on (or mixed).
  if (item.state != 0) {
    dbusmenu_menuitem_property_set(menuitem, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(menuitem, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       item.state > 0 ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                      : DBUSMENU_MENUITEM_TOGGLE_STATE_UNKNOWN);
  } else {
    setOrRemove(menuitem, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, nullptr);
    setOrRemove(menuitem, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, nullptr);
  }
  setOrRemove(menuitem, DBUSMENU_MENUITEM_PROP_SHORTCUT, shortcut(item));
  if (item.has_submenu) {
    dbusmenu_menuitem_property_set(menuitem, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  }
}

DbusmenuMenuitem* buildDbusmenu(const VostrelModel& model, std::vector<DbusmenuMenuitem*>& items) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
  dbusmenu_menuitem_property_set(root, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  items.assign(static_cast<size_t>(model.item_count), nullptr);
  for (int i = 0; i < model.item_count; ++i) {
    const VostrelItem& item = model.items[i];
    DbusmenuMenuitem* menuitem = dbusmenu_menuitem_new_with_id(dbusmenuId(i));
    applyDbusmenuProperties(menuitem, item);
    const bool nested = item.parent >= 0 && item.parent < i;
    DbusmenuMenuitem* parent = nested ? items[static_cast<size_t>(item.parent)] : root;
    dbusmenu_menuitem_child_append(parent, menuitem);
    g_object_unref(menuitem);  // the parent holds it
    items[static_cast<size_t>(i)] = menuitem;
  }
  return root;
}

}  // namespace melvar::host::desktop
