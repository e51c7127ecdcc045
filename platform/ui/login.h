// Launch at login: the menu item's look for a service status, the toggle between registering and
// unregistering, and the service itself (on Linux, an XDG autostart entry).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ui {

enum class ItemState { Off, On, Mixed };

struct LoginItemLook {
  bool enabled;
  std::optional<ItemState> state;  // nothing: leave the item's state as it was
  std::string title;
};

// Status codes: 0 not registered, 1 enabled, 2 awaiting approval, 3 not found.
LoginItemLook loginItemLook(bool serviceAvailable, int status);

class LoginService {
 public:
  virtual ~LoginService();
  virtual bool available() const = 0;
  virtual int status() = 0;
  // Each answers success; on failure `error` (when given) receives a readable description, or
  // stays empty when there is none.
  virtual bool registerApp(std::string* error) = 0;
  virtual bool unregisterApp(std::string* error) = 0;
  virtual void openSystemSettingsLoginItems() = 0;
};

// The process-wide service: the XDG autostart one unless a test has put another in place.
LoginService& loginService();
// Puts `service` in place (not owned); nullptr restores the default.
void setLoginService(LoginService* service);

struct AlertText {
  std::string message, informative;
};

struct ToggleOutcome {
  std::optional<AlertText> alert;
  bool openedSettings = false;
};

// Registers when the app is not enabled (or awaiting approval: then it unregisters), refreshes
// the item through `updateLoginStatus` whatever the outcome, and says what to show next.
ToggleOutcome toggleLogin(LoginService& service, const std::function<void()>& updateLoginStatus);

// Launch at login as an XDG autostart entry "vostrel.desktop" in $XDG_CONFIG_HOME/autostart
// (when that is absolute) or $HOME/.config/autostart.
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
  // The folder and the entry's path, or nothing with the reason in `error`.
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

}  // namespace ui

extern "C" int melvar_login_status(void);
