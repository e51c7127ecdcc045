/*
 * Launches the application through the shared fixture and checks what it builds and how it reacts:
 * menu, status item, observers, stored settings, quitting and the login item. The core is a fake
 * that logs its calls as text, so tests compare the order of calls as well as their number.
 * Settings domains and the login service are filled in before launch() when a test needs a certain
 * start. Tests that care only about later calls reset the fake's log after launching.
 */
#include <optional>
#include <thread>

#include "core/boundary.h"
#include "platform/host/app/application.h"
#include "platform/host/app/notification_center.h"
#include "tests/platform/ui/ui_fixture.h"

namespace melvar::testing {
namespace {

using melvar::host::ControlState;

// Names the expected target symbolically, because the table is written before the objects are
// looked up; the loop turns it into a pointer, null for None.
enum class Target { None, App, Application };

// The table fills these fields by position, so the order here must match its rows; swapping two of
// the flags would compile and test the wrong property.
struct Entry {
  const char* title;
  const char* action;
  Target target;
  const char* key;
  bool enabled;
  bool hidden;
  bool separator;
  bool submenu;
  bool view;
};

TEST_F(AppTest, MenuAfterLaunchHasTwelveEntriesInLayoutOrder) {
  launch();
  const Entry expected[] = {
      {"vostrel · Автовыбор сети / VPN", "", Target::None, "", false, false, false, false, false},
      {"", "", Target::None, "", true, false, false, false, true},
      {"Сбор статистики…", "", Target::None, "", true, false, false, false, false},
      {"", "", Target::None, "", true, true, false, false, false},
      {"", "", Target::None, "", false, false, true, false, false},
      {"Показывать скорость в строке меню", "changeMode:", Target::App, "", true, false, false,
       false, false},
      {"Интервал обновления", "", Target::None, "", true, false, false, true, false},
      {"Энергосбережение: минимум 10 с", "", Target::None, "", false, false, false, false, false},
      {"", "", Target::None, "", false, false, true, false, false},
      {"Запускать при входе в систему", "toggleLogin:", Target::App, "", true, false, false, false,
       false},
      {"", "", Target::None, "", false, false, true, false, false},
      {"Завершить vostrel", "terminate:", Target::Application, "q", true, false, false, false,
       false},
  };
  melvar::host::Menu& m = menu();
  EXPECT_EQ(m.title(), "vostrel");
  EXPECT_EQ(m.delegate(), &app());
  EXPECT_TRUE(m.autoenablesItems());
  // A fatal check, because the loop and the fixed indexes below would otherwise reach past the end
  // of a shorter menu.
  ASSERT_EQ(m.numberOfItems(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const Entry& e = expected[i];
    const melvar::host::MenuItem& item = *m.itemAt(i);
    EXPECT_EQ(item.title(), e.title);
    EXPECT_EQ(item.action(), e.action);
    melvar::host::Responder* target = nullptr;
    if (e.target == Target::App) target = &app();
    if (e.target == Target::Application) target = &melvar::host::Application::shared();
    EXPECT_EQ(item.target(), target);
    EXPECT_EQ(item.keyEquivalent(), e.key);
    EXPECT_EQ(item.isEnabled(), e.enabled);
    EXPECT_EQ(item.isHidden(), e.hidden);
    EXPECT_EQ(item.isSeparatorItem(), e.separator);
    EXPECT_EQ(item.submenu() != nullptr, e.submenu);
    EXPECT_EQ(item.view() != nullptr, e.view);
    EXPECT_EQ(item.tag(), 0);
  }
  EXPECT_EQ(m.itemAt(11)->keyEquivalentModifierMask(), melvar::host::kModifierCommand);
  // The accessors must return the very items in the menu, since later updates go through them; an
  // equal copy would leave the visible entry stale.
  EXPECT_EQ(m.itemAt(2), app().details().get());
  EXPECT_EQ(m.itemAt(3), app().problem().get());
  EXPECT_EQ(m.itemAt(9), app().loginItem().get());

  // The graph item: the graph view, 330 × 260 at the origin, described for accessibility.
  EXPECT_EQ(m.itemAt(1)->view(), app().graph());
  EXPECT_EQ(app().graph()->frame(), (melvar::host::Rect{{0, 0}, {330, 260}}));
  EXPECT_TRUE(app().graph()->isAccessibilityElement());
  EXPECT_EQ(app().graph()->accessibilityLabel(), "История загрузки и отдачи за пять минут");

  // The interval submenu.
  const melvar::host::Menu& intervals = *m.itemAt(6)->submenu();
  EXPECT_EQ(intervals.title(), "Интервал");
  ASSERT_EQ(intervals.numberOfItems(), 4u);
  ASSERT_EQ(app().intervalItems().size(), 4u);
  // The tag carries the interval in seconds, so title and tag have to change together.
  const std::pair<const char*, long> choices[] = {
      {"2 секунд", 2}, {"5 секунд", 5}, {"10 секунд", 10}, {"30 секунд", 30}};
  for (size_t i = 0; i < 4; ++i) {
    const melvar::host::MenuItem& item = *intervals.itemAt(i);
    EXPECT_EQ(item.title(), choices[i].first);
    EXPECT_EQ(item.tag(), choices[i].second);
    EXPECT_EQ(item.action(), "changeInterval:");
    EXPECT_EQ(item.target(), &app());
    EXPECT_EQ(item.keyEquivalent(), "");
    // Position i in the list must be the same object as position i in the submenu.
    EXPECT_EQ(app().intervalItems()[i].get(), &item);
  }
}

TEST_F(AppTest, LaunchBuildsTheStatusItemObservesAndReadsOnceThenSchedules) {
  launch();
  const melvar::host::StatusItem& status = *app().status();
  EXPECT_EQ(status.length(), melvar::host::kVariableStatusItemLength);
  const melvar::host::StatusBarButton& button = status.button();
  EXPECT_EQ(button.font(),
            melvar::host::Font::monospacedSystemFont(9, melvar::host::FontWeight::Regular));
  EXPECT_TRUE(button.wraps());
  EXPECT_FALSE(button.usesSingleLineMode());
  EXPECT_EQ(button.title(), "↕ —");
  EXPECT_EQ(button.image(), nullptr);

  // The whole log is compared: the mode reaches the core before the first reading, and exactly one
  // reading happens during launch. Further ones are left to the timer.
  const std::vector<std::string> core = {"set_mode(1)", "tick(1)"};
  EXPECT_EQ(calls(), core);
  ASSERT_NE(app().timer(), nullptr);
  // Nothing was stored, so this is the default interval.
  EXPECT_EQ(checkedInterval(), 5);

  // Sleep and wake notices come from the workspace's own center and the power state from the
  // default one. Observing a name on the wrong center would register without error and never fire.
  struct Expected {
    melvar::host::NotificationCenter* center;
    const char* name;
    const char* selector;
  };
  melvar::host::NotificationCenter* workspace =
      &melvar::host::Workspace::shared().notificationCenter();
  melvar::host::NotificationCenter* standard = &melvar::host::NotificationCenter::defaultCenter();
  const Expected observed[] = {
      {workspace, melvar::host::kWorkspaceWillSleepNotification, "sleep:"},
      {workspace, melvar::host::kWorkspaceDidWakeNotification, "wake:"},
      {workspace, melvar::host::kWorkspaceScreensDidSleepNotification, "screenSleep:"},
      {workspace, melvar::host::kWorkspaceScreensDidWakeNotification, "screenWake:"},
      {standard, melvar::host::kPowerStateDidChangeNotification, "powerChanged:"},
  };
  for (const Expected& e : observed) {
    // Counting rather than stopping at the first match also catches a double registration, which
    // would run the handler twice for one notice.
    int found = 0;
    for (const auto& o : e.center->observations()) {
      if (o.observer == &app() && o.name == e.name) {
        EXPECT_EQ(o.selector, e.selector);
        // No sender is named, so the notification is accepted from any object.
        EXPECT_EQ(o.object, nullptr);
        ++found;
      }
    }
    EXPECT_EQ(found, 1) << e.name;
  }
}

// One start-up situation and its outcome. An empty optional means the domain does not exist, which
// differs from a domain that exists but holds an empty object. oursAfter is the complete domain
// after launch, so a stray or lost key fails too.
struct SettingsCase {
  const char* name;
  std::optional<nlohmann::json> ours;
  std::optional<nlohmann::json> earlier;
  nlohmann::json oursAfter;
  bool modeOn;
  long interval;
};

// Keeps test logs readable: the case's name instead of a byte dump of the struct.
void PrintTo(const SettingsCase& c, std::ostream* out) {
  *out << c.name;
}

class SettingsAtLaunch : public AppTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsAtLaunch, MigrationThenUpgradeThenMode) {
  const SettingsCase& c = GetParam();
  // Both domains must be filled before launch(), which is when they are migrated and read.
  if (c.ours) domain(melvar::platform::kSettingsDomain) = *c.ours;
  if (c.earlier) domain(melvar::platform::kEarlierSettingsDomain) = *c.earlier;
  launch();
  EXPECT_EQ(domain(melvar::platform::kSettingsDomain), c.oursAfter);
  if (c.earlier) {
    EXPECT_EQ(domain(melvar::platform::kEarlierSettingsDomain), *c.earlier);  // left in place
  } else {
    // Looking for old settings must not create the earlier domain.
    EXPECT_FALSE(hasDomain(melvar::platform::kEarlierSettingsDomain));
  }
  EXPECT_EQ(modeItem().state(), c.modeOn ? ControlState::On : ControlState::Off);
  // The stored mode has to be the first thing the core hears, ahead of the first reading.
  EXPECT_EQ(calls().front(), c.modeOn ? "set_mode(1)" : "set_mode(0)");
  EXPECT_EQ(checkedInterval(), c.interval);
}

const nlohmann::json kUpgraded = {{"showSpeed", true}, {"layoutVersion", 2}};

// A layoutVersion below 2, absent or not a number sets showSpeed to true and the version to 2
// while other keys stay: the copied interval 30 survives. Copying needs our domain to be absent,
// so an existing empty one blocks it and the interval is 5, not 10. An interval of the wrong type
// stays stored as it was but runs as 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsAtLaunch,
    ::testing::Values(
        SettingsCase{"FirstLaunch", std::nullopt, std::nullopt, kUpgraded, true, 5},
        SettingsCase{"CurrentLayoutKeepsVolumes",
                     nlohmann::json{{"layoutVersion", 2}, {"showSpeed", false}}, std::nullopt,
                     nlohmann::json{{"layoutVersion", 2}, {"showSpeed", false}}, false, 5},
        SettingsCase{"LayoutOneUpgrades",
                     nlohmann::json{{"layoutVersion", 1}, {"showSpeed", false}}, std::nullopt,
                     kUpgraded, true, 5},
        SettingsCase{"NegativeLayoutUpgrades",
                     nlohmann::json{{"layoutVersion", -4}, {"showSpeed", false}}, std::nullopt,
                     kUpgraded, true, 5},
        SettingsCase{"OnlyEarlierDomainIsCopied", std::nullopt,
                     nlohmann::json{{"layoutVersion", 2}, {"showSpeed", false}, {"interval", 10}},
                     nlohmann::json{{"layoutVersion", 2}, {"showSpeed", false}, {"interval", 10}},
                     false, 10},
        SettingsCase{"CopiedOldLayoutIsUpgraded", std::nullopt,
                     nlohmann::json{{"showSpeed", false}, {"interval", 30}},
                     nlohmann::json{{"showSpeed", true}, {"interval", 30}, {"layoutVersion", 2}},
                     true, 30},
        SettingsCase{"BothDomainsCopyNothing", nlohmann::json::object(),
                     nlohmann::json{{"layoutVersion", 2}, {"showSpeed", false}, {"interval", 10}},
                     kUpgraded, true, 5},
        SettingsCase{
            "WrongTypesCountAsDefaults",
            nlohmann::json{{"layoutVersion", "new"}, {"interval", {1, 2}}}, std::nullopt,
            nlohmann::json{{"layoutVersion", 2}, {"interval", {1, 2}}, {"showSpeed", true}}, true,
            5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, UpgradeRunsOnceAndLaterLaunchesKeepTheUsersChoice) {
  // Version 0 forces the mode on at the first launch and stores version 2. The user's switch to
  // off is then saved under the current version, so the second launch must leave it alone.
  domain(melvar::platform::kSettingsDomain) = {{"layoutVersion", 0}, {"showSpeed", false}};
  launch();
  EXPECT_EQ(modeItem().state(), ControlState::On);
  EXPECT_TRUE(modeItem().choose());  // the user switches back to volumes
  // Clears the first launch's calls, so that front() below belongs to the second.
  melvar::testing::fake_core::reset();
  launch();
  EXPECT_EQ(modeItem().state(), ControlState::Off);
  EXPECT_EQ(calls().front(), "set_mode(0)");
}

TEST_F(AppTest, QuitItemMakesALastResetReadingAndSavesThenExitsZero) {
  launch();
  melvar::host::Application& application = melvar::host::Application::shared();
  // The quit item targets the shared Application, not the app object, so the last reading and the
  // save can only happen if the app is its delegate.
  application.setDelegate(&app());
  melvar::testing::fake_core::reset();
  EXPECT_TRUE(menu().itemAt(11)->choose());
  // Detaches the delegate before the results are checked, so the shared Application keeps no
  // pointer to this test's app. The line above is a non-fatal EXPECT, so this cleanup runs even if
  // it fails.
  application.setDelegate(nullptr);
  EXPECT_EQ(calls(), (std::vector<std::string>{"tick(1)", "save"}));
  EXPECT_EQ(exitStatus, 0);
}

TEST_F(AppTest, QuitRequestFromAnotherThreadWaitsForTheMainLoop) {
  launch();
  melvar::host::Application& application = melvar::host::Application::shared();
  application.setDelegate(&app());
  melvar::testing::fake_core::reset();
  // Joining first makes sure the request has been made before the log is examined, so an empty log
  // shows that the work was deferred and not merely late.
  std::thread([] { melvar_request_quit(); }).join();
  EXPECT_TRUE(calls().empty());  // nothing happens off the main thread
  // One pass of the main loop has to be enough to carry out the queued quit.
  melvar::host::RunLoop::main().runOnce(0);
  application.setDelegate(nullptr);
  EXPECT_EQ(calls(), (std::vector<std::string>{"tick(1)", "save"}));
  EXPECT_EQ(exitStatus, 0);
}

TEST_F(AppTest, OpeningTheMenuRefreshesLoginItemAndRedrawsTheGraph) {
  launch();
  EXPECT_EQ(app().loginItem()->state(), ControlState::Off);
  // The app gets no notice of this change; opening the menu is what makes it ask the service
  // again.
  login.currentStatus = 2;  // approval pending, changed in the system's settings meanwhile
  // Launch may have left the flag set, so it is cleared to tie the later true to opening the menu.
  app().graph()->setNeedsDisplay(false);
  ASSERT_TRUE(app().status()->openMenu());
  EXPECT_EQ(app().loginItem()->state(), ControlState::Mixed);
  EXPECT_EQ(app().loginItem()->title(), "Запускать при входе · требуется разрешение");
  EXPECT_TRUE(app().graph()->needsDisplay());
  EXPECT_TRUE(app().graph()->window()->visible);

  // While open, each sample asks for a redraw; closed, none does.
  app().graph()->setNeedsDisplay(false);
  melvar_graph(10, 20, 1);
  EXPECT_TRUE(app().graph()->needsDisplay());
  app().status()->closeMenu();
  // Cleared after closing, so that a redraw requested by the close itself cannot be mistaken for
  // one requested by the sample.
  app().graph()->setNeedsDisplay(false);
  melvar_graph(10, 20, 1);
  EXPECT_FALSE(app().graph()->needsDisplay());
}

TEST_F(AppTest, LoginItemFollowsTheServiceAndKeepsItsStateWhenUnavailable) {
  // The service's status maps to the check mark: 0 is off, 1 is on and 2, used in the menu-opening
  // test, is mixed.
  login.currentStatus = 1;
  launch();
  melvar::host::MenuItem& item = *app().loginItem();
  EXPECT_TRUE(item.isEnabled());
  EXPECT_EQ(item.state(), ControlState::On);
  EXPECT_EQ(item.title(), "Запускать при входе в систему");

  login.isAvailable = false;
  // Refreshes the item directly, without opening the menu. The unavailable branch changes the
  // title and disables the item but does not touch the state, so On from the earlier status
  // remains.
  app().updateLoginStatus();
  EXPECT_FALSE(item.isEnabled());
  EXPECT_EQ(item.state(), ControlState::On);  // left as it was
  EXPECT_EQ(item.title(), "Автозапуск доступен с macOS 13");
}

TEST_F(AppTest, FailedLoginToggleShowsOneAlertAfterRefreshingTheItem) {
  launch();
  login.succeed = false;
  login.failure = "Нет доступа к папке автозапуска";
  // The status the service reports after the attempt; 0 means the failed registration left the
  // login item off.
  login.statusAfterAttempt = 0;
  EXPECT_TRUE(app().loginItem()->choose());
  // The item was off, so a click registers, and a failure is not retried.
  EXPECT_EQ(login.calls, std::vector<std::string>{"register"});
  EXPECT_EQ(melvar::host::Alert::runCount(), 1u);
  EXPECT_EQ(melvar::host::Alert::showing(),
            (melvar::host::Alert::Shown{"Не удалось изменить автозапуск",
                                        "Нет доступа к папке автозапуска"}));

  login.succeed = true;
  login.statusAfterAttempt = 1;
  EXPECT_TRUE(app().loginItem()->choose());
  EXPECT_EQ(app().loginItem()->state(), ControlState::On);
  // The count is cumulative, so staying at 1 shows that the successful click raised no alert.
  EXPECT_EQ(melvar::host::Alert::runCount(), 1u);
}

// 500 failing clicks opened 500 dialogs. The model has one alert at a time: each failure replaces
// the one showing, which is the last failure's until the person closes it.
TEST_F(AppTest, FailingClicksLeaveOneAlertShowing) {
  launch();
  login.succeed = false;
  login.statusAfterAttempt = 0;
  for (int i = 0; i < 500; ++i) {
    // A different text for each failure makes it possible to tell which alert is showing; the last
    // of 0 to 499 is 499.
    login.failure = "отказ " + std::to_string(i);
    ASSERT_TRUE(app().loginItem()->choose());
  }
  // runCount counts every alert raised, while showing() holds just the latest, so 500 failures
  // leave one to close.
  EXPECT_EQ(melvar::host::Alert::runCount(), 500u);
  EXPECT_EQ(melvar::host::Alert::showing(),
            (melvar::host::Alert::Shown{"Не удалось изменить автозапуск", "отказ 499"}));
  melvar::host::Alert::dismiss();
  EXPECT_EQ(melvar::host::Alert::showing(), std::nullopt);
  // The failure text is unchanged since the loop, so its return shows that closing an alert does
  // not silence later failures, even identical ones.
  ASSERT_TRUE(app().loginItem()->choose());
  EXPECT_EQ(melvar::host::Alert::showing()->informative, "отказ 499");
}

}  // namespace
}  // namespace melvar::testing
