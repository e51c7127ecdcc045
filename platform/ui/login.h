// Launch at login: the menu item's look for a service status, and the toggle between registering
// and unregistering.
#ifndef MELVAR_PLATFORM_UI_LOGIN_H
#define MELVAR_PLATFORM_UI_LOGIN_H

#include <functional>
#include <optional>
#include <string>

#include "platform/host/app/login_service.h"

namespace melvar::platform {

enum class ItemState { Off, On, Mixed };

struct LoginItemLook {
  bool enabled;
  std::optional<ItemState> state;  // nothing: leave the item's state as it was
  std::string title;
};

// Status codes: 0 not registered, 1 enabled, 2 awaiting approval, 3 not found.
LoginItemLook loginItemLook(bool serviceAvailable, int status);

struct AlertText {
  std::string message, informative;
};

struct ToggleOutcome {
  std::optional<AlertText> alert;
  bool openedSettings = false;
};

// Registers when the app is not enabled (or awaiting approval: then it unregisters), refreshes
// the item through `updateLoginStatus` whatever the outcome, and says what to show next.
ToggleOutcome toggleLogin(host::LoginService& service,
                          const std::function<void()>& updateLoginStatus);

}  // namespace melvar::platform

extern "C" int melvar_login_status(void);

#endif  // MELVAR_PLATFORM_UI_LOGIN_H
