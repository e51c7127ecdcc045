// No picture of a menu can be made without a drawing library.
#include "platform/host/gfx/menu_picture.h"

#include <string>
#include <vector>

namespace melvar::host {

bool renderMenuPNG(const std::vector<MenuRow>&, double, const std::string&, double) {
  return false;
}

}  // namespace melvar::host
