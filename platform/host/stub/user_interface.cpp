// The stub host's meter is one program: its user interface is linked in.
#include "platform/host/app/user_interface.h"

namespace melvar::host {

UserInterface& userInterface() {
  return *vostrel_user_interface();
}

void requestUserInterfaceQuit() {
  vostrel_user_interface()->requestQuit();
}

}  // namespace melvar::host
