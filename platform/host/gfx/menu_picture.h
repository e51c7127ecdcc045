// A picture of an open menu, for documentation: the rows as a light menu draws them, with any
// embedded view drawn at its own frame size.
#ifndef MELVAR_PLATFORM_HOST_GFX_MENU_PICTURE_H
#define MELVAR_PLATFORM_HOST_GFX_MENU_PICTURE_H

#include <string>
#include <vector>

#include "platform/host/gfx/graphics.h"

namespace melvar::host {

struct MenuRow {
  enum class State { Off, On, Mixed };

  std::string title = {};
  bool enabled = true;
  State state = State::Off;
  bool separator = false;
  bool hidden = false;      // hidden rows take no room
  bool hasSubmenu = false;  // draws the submenu arrow
  // The key of the shortcut, such as "q" (shown as ⌘Q); empty for none. Longer texts are shown
  // as they are.
  std::string keyEquivalent = {};
  View* view = nullptr;  // drawn instead of the title, at the view's frame size
};

// The size of the picture of a menu at least `width` points wide. Like a real menu it widens to
// its widest row, so that no title is cut and none runs into its shortcut or submenu arrow.
Size menuPictureSize(const std::vector<MenuRow>& rows, double width);

// Writes the menu, menuPictureSize() large, at `scale` pixels per point to the PNG file `path`;
// false when it cannot be written.
bool renderMenuPNG(const std::vector<MenuRow>& rows, double width, const std::string& path,
                   double scale = 2);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_GFX_MENU_PICTURE_H
