// Launch at login: the system's registration of the application itself as a login item.
#ifndef MELVAR_PLATFORM_HOST_APP_LOGIN_SERVICE_H
#define MELVAR_PLATFORM_HOST_APP_LOGIN_SERVICE_H

#include <string>

namespace melvar::host {

class LoginService {
 public:
  virtual ~LoginService() = default;
  // False where the system has no login items; nothing else is asked then.
  virtual bool available() const = 0;
  // 0 not registered, 1 enabled, 2 registered but awaiting the user's approval, 3 not found.
  virtual int status() = 0;
  // Each answers success; on failure `error` (when given) receives a readable description in
  // Russian, or stays empty when there is none.
  virtual bool registerApp(std::string* error) = 0;
  virtual bool unregisterApp(std::string* error) = 0;
  // Shows the user where login items are approved, where the system has such a place.
  virtual void openSystemSettingsLoginItems() = 0;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_LOGIN_SERVICE_H
