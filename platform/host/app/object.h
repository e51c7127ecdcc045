// The root of the toolkit's object model: objects that can be a sender, and responders that
// answer messages by selector name, the way menu items, timers and notifications address
// their targets.
#ifndef MELVAR_PLATFORM_HOST_APP_OBJECT_H
#define MELVAR_PLATFORM_HOST_APP_OBJECT_H

#include <string_view>

namespace melvar::host {

class Object {
 public:
  virtual ~Object() = default;
};

class Responder : public Object {
 public:
  // Sends `selector` with `sender`; false when this object does not answer to it.
  virtual bool perform(std::string_view selector, Object* sender) {
    (void)selector;
    (void)sender;
    return false;
  }
  virtual bool respondsTo(std::string_view selector) const {
    (void)selector;
    return false;
  }
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_OBJECT_H
