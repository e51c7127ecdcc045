#include "platform/host/linux/desktop/dbusmenu_layout.h"

#include <string>

namespace melvar::host::desktop {
namespace {

// Sets `name` to `value` (floating, consumed) unless the row holds that value already; a null
// value removes the property. dbusmenu itself sends every assignment to the hosts.
void set(DbusmenuMenuitem* menuitem, const char* name, GVariant* value) {
  if (value == nullptr) {
    if (dbusmenu_menuitem_property_exist(menuitem, name)) {
      dbusmenu_menuitem_property_remove(menuitem, name);
    }
    return;
  }
  g_variant_ref_sink(value);
  GVariant* held = dbusmenu_menuitem_property_get_variant(menuitem, name);
  if (held == nullptr || !g_variant_equal(held, value)) {
    dbusmenu_menuitem_property_set_variant(menuitem, name, value);
  }
  g_variant_unref(value);
}

void setText(DbusmenuMenuitem* menuitem, const char* name, const std::string& text) {
  set(menuitem, name, g_variant_new_string(text.c_str()));
}

// A row's label as dbusmenu reads it: a single underscore marks the next letter as the row's
// access key and is not shown (an interface named "wg_0" showed as "wg0", its "0" underlined),
// so each one of ours goes out doubled. What a screen reader says is the text as it is.
void setLabel(DbusmenuMenuitem* menuitem, const std::string& text, bool* held) {
  std::string label;
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  if (held == nullptr) {
    setText(menuitem, DBUSMENU_MENUITEM_PROP_LABEL, label);
    return;
  }
  const char* shown = dbusmenu_menuitem_property_get(menuitem, DBUSMENU_MENUITEM_PROP_LABEL);
  if (shown == nullptr || label != shown) *held = true;
}

void setBool(DbusmenuMenuitem* menuitem, const char* name, bool on) {
  set(menuitem, name, g_variant_new_boolean(on));
}

void applyRow(DbusmenuMenuitem* menuitem, const MenuItem& item, const std::string& label,
              bool* held) {
  if (item.isSeparatorItem()) {
    setText(menuitem, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    setBool(menuitem, DBUSMENU_MENUITEM_PROP_VISIBLE, !item.isHidden());
    return;
  }
  // What a screen reader says for the row is its label (the graph's row is labelled with its
  // accessibility label). No description beside it: one sent again at each refresh (the details'
  // lines change with the speeds) is logged by hosts that cannot take it once the menu is built.
  setLabel(menuitem, label, held);
  // A view's row has no action of its own, so the menu's automatic enabling turns it off; here
  // it is the way to the graph's window and stays choosable.
  setBool(menuitem, DBUSMENU_MENUITEM_PROP_ENABLED, item.isEnabled() || item.view());
  // An empty title with nothing to show would be an empty row; the model hides such a line.
  setBool(menuitem, DBUSMENU_MENUITEM_PROP_VISIBLE, !item.isHidden());
  // A toggle stays one for its life, only its state changes: hosts read a row's kind when they
  // build it and keep it (a mark that came later never showed, one removed stayed).
  if (item.hasState()) {
    setText(menuitem, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    set(menuitem, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
        g_variant_new_int32(stateNumber(item) > 0    ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                            : stateNumber(item) == 0 ? DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED
                                                     : DBUSMENU_MENUITEM_TOGGLE_STATE_UNKNOWN));
  }
  // No shortcut: no host acts on one, some show it and others log errors about it.
  if (item.submenu()) {
    setText(menuitem, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
            DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  }
}

// A row that only carries a further line of its item's title.
void applyLine(DbusmenuMenuitem* menuitem, const MenuItem& item, const std::string& line,
               bool* held) {
  setLabel(menuitem, line, held);
  setBool(menuitem, DBUSMENU_MENUITEM_PROP_ENABLED, item.isEnabled());
  setBool(menuitem, DBUSMENU_MENUITEM_PROP_VISIBLE, !item.isHidden());
}

}  // namespace

std::vector<std::string> rowLines(const MenuItem& item) {
  if (item.isSeparatorItem()) return {};
  // An item with a view has no title of its own: it is named by what its view shows.
  if (item.view()) return {item.view()->accessibilityLabel()};
  const std::string& text = item.title();
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (lines.size() + 1 == kMaxLines || end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool applyDbusmenuProperties(const DbusmenuRows& rows, const MenuItem& item, bool* heldLabels) {
  const std::vector<std::string> lines = rowLines(item);
  const size_t extra = lines.empty() ? 0 : lines.size() - 1;
  applyRow(rows.item, item, lines.empty() ? std::string() : lines[0], heldLabels);
  if (extra != rows.lines.size()) return false;
  for (size_t i = 0; i < extra; ++i) applyLine(rows.lines[i], item, lines[i + 1], heldLabels);
  return true;
}

DbusmenuMenuitem* buildDbusmenu(const std::vector<StatusModel::Row>& menu,
                                std::vector<DbusmenuRows>& rows) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
  dbusmenu_menuitem_property_set(root, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  rows.assign(menu.size(), DbusmenuRows{});
  for (int i = 0; i < static_cast<int>(menu.size()); ++i) {
    const MenuItem& item = *menu[static_cast<size_t>(i)].item;
    const int parentRow = menu[static_cast<size_t>(i)].parent;
    DbusmenuRows& made = rows[static_cast<size_t>(i)];
    made.item = dbusmenu_menuitem_new_with_id(dbusmenuId(i));
    const std::vector<std::string> lines = rowLines(item);
    for (size_t line = 1; line < lines.size(); ++line) {
      made.lines.push_back(dbusmenu_menuitem_new_with_id(dbusmenuLineId(i, line)));
    }
    applyDbusmenuProperties(made, item);
    const bool nested = parentRow >= 0 && parentRow < i;
    DbusmenuMenuitem* parent = nested ? rows[static_cast<size_t>(parentRow)].item : root;
    dbusmenu_menuitem_child_append(parent, made.item);
    g_object_unref(made.item);  // the parent holds it
    for (DbusmenuMenuitem* line : made.lines) {
      dbusmenu_menuitem_child_append(parent, line);
      g_object_unref(line);
    }
  }
  return root;
}

}  // namespace melvar::host::desktop
