/*
 * Translates the login service's status into the menu item's look and switches registration on or
 * off. The toggle reads the status before acting and again after a success, as registering may
 * still leave approval pending.
 */
#include "platform/ui/login.h"

#include "platform/host/services.h"

namespace melvar::platform {
namespace {

const char kTitle[] = "Запускать при входе в систему";
const char kApprovalTitle[] = "Запускать при входе · требуется разрешение";
const char kUnavailableTitle[] = "Автозапуск доступен с macOS 13";
const char kAlertMessage[] = "Не удалось изменить автозапуск";
const char kAlertFallback[] = "Повторите попытку после установки vostrel в Программы.";

}  // namespace

LoginItemLook loginItemLook(bool serviceAvailable, int status) {
  if (!serviceAvailable) return {false, std::nullopt, kUnavailableTitle};
  if (status == 1) return {true, ItemState::On, kTitle};
  if (status == 2) return {true, ItemState::Mixed, kApprovalTitle};
  // Codes 0 and 3 both end here, as does any unknown one.
  return {true, ItemState::Off, kTitle};
}

ToggleOutcome toggleLogin(host::LoginService& service,
                          const std::function<void()>& updateLoginStatus) {
  ToggleOutcome outcome;
  if (!service.available()) return outcome;
  int status = service.status();
  std::string error;
  // Awaiting approval counts as registered: at status 2 a click withdraws the request.
  bool done =
      (status == 1 || status == 2) ? service.unregisterApp(&error) : service.registerApp(&error);
  // Called before the failure check, so the item is refreshed after an error too.
  if (updateLoginStatus) updateLoginStatus();
  if (!done) {
    outcome.alert = AlertText{kAlertMessage, error.empty() ? kAlertFallback : error};
    return outcome;
  }
  if (service.status() == 2) {
    service.openSystemSettingsLoginItems();
    outcome.openedSettings = true;
  }
  return outcome;
}

}  // namespace melvar::platform

extern "C" int melvar_login_status(void) {
  namespace host = melvar::host;
  host::LoginService& service = *host::services().loginService;
  // -1 lies outside the service's codes 0 to 3.
  return service.available() ? service.status() : -1;
}
