/*
 * Tests how the login item looks and what toggling it does, with a scripted service in place of
 * the system's. The look is worked out from an availability flag and a status number alone, so a
 * plain table covers it. The toggle tests script the service's answers and compare its log, which
 * holds the calls in order. The last test also reaches the service through the host's installed
 * services, as the command line does.
 */
#include "platform/ui/login.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/host/services.h"
#include "tests/support/fake_login_service.h"

namespace {

using melvar::platform::ItemState;
using FakeService = melvar::testing::ScriptedLoginService;

const std::string kTitle = "Запускать при входе в систему";
const std::string kApproval = "Запускать при входе · требуется разрешение";
const std::string kFallback = "Повторите попытку после установки vostrel в Программы.";

// Only 1 and 2 have a look of their own. Any other number, such as 42 or -1, reads as Off but
// stays enabled, so the user can still try to turn the item on.
TEST(LoginLook, StatusTable) {
  struct Case {
    bool available;
    int status;
    bool enabled;
    // Empty when the service is unavailable: no state is given at all, which differs from Off.
    std::optional<ItemState> state;
    std::string title;
  } cases[] = {
      {true, 1, true, ItemState::On, kTitle},
      {true, 2, true, ItemState::Mixed, kApproval},
      {true, 0, true, ItemState::Off, kTitle},
      {true, 3, true, ItemState::Off, kTitle},
      {true, 42, true, ItemState::Off, kTitle},
      {true, -1, true, ItemState::Off, kTitle},
      {false, 1, false, std::nullopt, "Автозапуск доступен с macOS 13"},
  };
  for (const Case& c : cases) {
    melvar::platform::LoginItemLook look = melvar::platform::loginItemLook(c.available, c.status);
    EXPECT_EQ(look.enabled, c.enabled) << c.status;
    EXPECT_EQ(look.state, c.state) << c.status;
    EXPECT_EQ(look.title, c.title) << c.status;
  }
}
TEST(ToggleLogin, ChoosesTheCallAndOpensSettingsOnlyWhenApprovalIsPending) {
  using Log = std::vector<std::string>;
  struct Case {
    // The first answer picks the call, the second is read after the update and decides on the
    // settings: {0, 2} registers, then finds 2 and opens them.
    std::deque<int> statuses;
    Log log;
    bool settings;
  } cases[] = {
      {{1, 0}, {"status", "unregister", "update", "status"}, false},
      {{2, 0}, {"status", "unregister", "update", "status"}, false},
      {{0, 2}, {"status", "register", "update", "status", "settings"}, true},
      {{3, 1}, {"status", "register", "update", "status"}, false},
      {{7, 1}, {"status", "register", "update", "status"}, false},
  };
  for (const Case& c : cases) {
    FakeService service;
    service.statuses = c.statuses;
    // The callback writes to the service's own log, so the refresh is checked in its place among
    // the service calls.
    auto outcome = melvar::platform::toggleLogin(service, [&] { service.log.push_back("update"); });
    EXPECT_EQ(service.log, c.log) << c.statuses.front();
    EXPECT_EQ(outcome.openedSettings, c.settings) << c.statuses.front();
    EXPECT_FALSE(outcome.alert) << c.statuses.front();
  }
}

TEST(ToggleLogin, FailureRefreshesTheItemThenAlertsOnce) {
  for (std::string description : {std::string("Operation not permitted"), std::string()}) {
    FakeService service;
    service.statuses = {2};  // a failure never opens the settings, even while approval is pending
    service.succeeds = false;
    service.description = description;
    auto outcome = melvar::platform::toggleLogin(service, [&] { service.log.push_back("update"); });
    // No second status here: after a failure the result is not asked for again.
    EXPECT_EQ(service.log, (std::vector<std::string>{"status", "unregister", "update"}));
    ASSERT_TRUE(outcome.alert);
    EXPECT_EQ(outcome.alert->message, "Не удалось изменить автозапуск");
    EXPECT_EQ(outcome.alert->informative, description.empty() ? kFallback : description);
    EXPECT_FALSE(outcome.openedSettings);
  }
}

TEST(ToggleLogin, UnavailableServiceDoesNothing) {
  FakeService service;
  service.isAvailable = false;
  bool updated = false;
  auto outcome = melvar::platform::toggleLogin(service, [&] { updated = true; });
  EXPECT_TRUE(service.log.empty());
  EXPECT_FALSE(updated);
  EXPECT_FALSE(outcome.alert);

  // The command line's status: -1 without asking the service.
  melvar::host::Services fakes = melvar::host::services();
  fakes.loginService = &service;
  // On the heap so that the override can be ended before the test does.
  auto installed = std::make_unique<melvar::host::ServicesOverride>(fakes);
  EXPECT_EQ(melvar_login_status(), -1);
  EXPECT_TRUE(service.log.empty());
  service.isAvailable = true;
  service.statuses = {2};
  EXPECT_EQ(melvar_login_status(), 2);
  installed.reset();
  EXPECT_NE(melvar::host::services().loginService, &service);
}

}  // namespace
