// No picture can be written without a drawing library.
#include <string>

#include "platform/host/gfx/graphics.h"

namespace melvar::host {

bool Image::writePNG(const std::string&, double) const {
  return false;
}

bool View::writePNG(const std::string&, double) {
  needsDisplay_ = false;
  return false;
}

}  // namespace melvar::host
