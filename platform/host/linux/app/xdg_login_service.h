// Launch at login on Linux: an XDG autostart entry "vostrel.desktop" in the autostart folder of
// the user's configuration folder. Present and starting us means enabled.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_XDG_LOGIN_SERVICE_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_XDG_LOGIN_SERVICE_H

#include <optional>
#include <string>

#include "platform/host/app/login_service.h"

namespace melvar::host {

class XdgLoginService : public LoginService {
 public:
  // `executable`: the program the entry starts; empty means the running one (/proc/self/exe).
  explicit XdgLoginService(std::string executable = {});

  bool available() const override { return true; }
  // 1 when our entry is present and not disabled; 0 otherwise (absent, disabled in the session's
  // settings, or an entry of that name that starts something else).
  int status() override;
  bool registerApp(std::string* error) override;
  bool unregisterApp(std::string* error) override;
  // There is no login-items pane to open on Linux; the call is only counted.
  void openSystemSettingsLoginItems() override { ++settingsRequests_; }

  int settingsRequests() const { return settingsRequests_; }
  // The autostart folder, or nothing with the reason in `error`.
  std::optional<std::string> autostartFolder(std::string* error) const;
  // The entry's text for the executable, or nothing when the path cannot be written into one.
  std::optional<std::string> entryText(std::string* error) const;

 private:
  std::optional<std::string> executablePath(std::string* error) const;

  std::string executable_;
  int settingsRequests_ = 0;
};

// The Exec= value that starts `path` with no arguments: quoted and escaped so that no character
// of the path can add an argument or a field code. Nothing for a path that cannot be written so
// (control characters, invalid UTF-8).
std::optional<std::string> desktopExecValue(const std::string& path);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_XDG_LOGIN_SERVICE_H
