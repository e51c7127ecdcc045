/*
 * Builds the status item and its menu at launch, routes menu actions, timer ticks and system
 * notifications to their handlers, and holds back the exit until the last reading is saved. Launch
 * runs in a fixed order: settings, status item, menu, observers, first reading, timer. Host
 * objects reach the delegate by selector name through perform. At quit, readBeforeStop either
 * reads at once or leaves a held reading whose callback saves and then answers the application.
 */
#include "platform/ui/melvar_app.h"

#include <string>

#include "core/boundary.h"
#include "platform/host/app/alert.h"
#include "platform/host/app/notification_center.h"
#include "platform/host/app/user_defaults.h"
#include "platform/host/services.h"
#include "platform/sockets/socket_stats.h"
#include "platform/ui/login.h"
#include "platform/ui/settings_rules.h"

namespace melvar::platform {

std::unique_ptr<MelvarApp> appDelegate;

namespace {

constexpr const char* kLaunchTitle = "↕ —";
constexpr double kStatusFontSize = 9;

host::ControlState controlState(ItemState state) {
  switch (state) {
    case ItemState::On:
      return host::ControlState::On;
    case ItemState::Mixed:
      return host::ControlState::Mixed;
    case ItemState::Off:
      break;
  }
  return host::ControlState::Off;
}

}  // namespace

MelvarApp::MelvarApp(std::function<double()> graphUptime) : graphUptime_(std::move(graphUptime)) {}

MelvarApp::~MelvarApp() {
  // The process keeps its one delegate to the end; this matters only to short-lived ones.
  if (timer_) timer_->invalidate();
  if (sleepSave_) sleepSave_->invalidate();
  // A held reading has a limit timer on the main loop whose callback captures this delegate, so it
  // has to be cancelled here.
  dropHeldReading();
  host::Workspace::shared().notificationCenter().removeObserver(this);
  host::NotificationCenter::defaultCenter().removeObserver(this);
}

void MelvarApp::applicationDidFinishLaunching(host::Application& application) {
  (void)application;
  // Comes first because addModeItem and schedule read the settings that this may bring over.
  migrateSettings();
  makeStatusItem();
  std::shared_ptr<host::Menu> menu = makeMenu();
  addModeItem(*menu);
  addGraphItem(*menu);
  status_->setMenu(menu);
  observe();
  // Readings from now on are followed by more readings, not by a stop: no reason to delay them.
  setSocketStopMayFollow(SocketStop::NotSoon);
  melvar_tick(1);
  // Needs the menu built already: besides starting the timer, it ticks the current entry in
  // intervalItems_.
  schedule();
}

void MelvarApp::migrateSettings() {
  host::UserDefaults& defaults = host::UserDefaults::standard(kSettingsDomain);
  const bool haveDomain = defaults.persistentDomainForName(kSettingsDomain) != nullptr;
  const host::Dictionary* earlier = defaults.persistentDomainForName(kEarlierSettingsDomain);
  // `earlier` is dereferenced on a true answer, so the rule must refuse when there is no earlier
  // domain.
  if (shouldMigrateSettings(haveDomain, earlier != nullptr)) {
    defaults.setPersistentDomain(*earlier, kSettingsDomain);
  }
}

void MelvarApp::makeStatusItem() {
  status_ = host::StatusBar::system().statusItem(host::kVariableStatusItemLength);
  host::StatusBarButton& button = status_->button();
  button.setFont(host::Font::monospacedSystemFont(kStatusFontSize, host::FontWeight::Regular));
  button.setWraps(true);
  button.setUsesSingleLineMode(false);
  button.setTitle(kLaunchTitle);
}

// Top-level order matters here, since addModeItem and addGraphItem insert by fixed index: header
// 0, details 1, problem 2, separator 3, interval 4. Adding or moving an item above the interval
// means adjusting those indexes.
std::shared_ptr<host::Menu> MelvarApp::makeMenu() {
  auto menu = std::make_shared<host::Menu>("vostrel");
  menu->setDelegate(this);

  auto header = std::make_shared<host::MenuItem>("vostrel · Автовыбор сети / VPN");
  menu->addItem(header);
  header->setEnabled(false);

  details_ = std::make_shared<host::MenuItem>("Сбор статистики…");
  menu->addItem(details_);
  problem_ = std::make_shared<host::MenuItem>("");
  problem_->setHidden(true);
  menu->addItem(problem_);
  menu->addItem(host::MenuItem::separatorItem());

  auto intervalItem = std::make_shared<host::MenuItem>("Интервал обновления");
  menu->addItem(intervalItem);
  auto intervals = std::make_shared<host::Menu>("Интервал");
  intervalItems_.clear();
  for (int seconds : kIntervals) {
    auto item =
        std::make_shared<host::MenuItem>(std::to_string(seconds) + " секунд", "changeInterval:");
    item->setTarget(this);
    // The tag carries the seconds: changeInterval stores it as the setting, and reschedule
    // compares it with the interval in effect to place the check mark.
    item->setTag(seconds);
    intervals->addItem(item);
    intervalItems_.push_back(item);
  }
  intervalItem->setSubmenu(intervals);

  auto powerNote = std::make_shared<host::MenuItem>("Энергосбережение: минимум 10 с");
  menu->addItem(powerNote);
  powerNote->setEnabled(false);
  menu->addItem(host::MenuItem::separatorItem());

  loginItem_ = std::make_shared<host::MenuItem>("Запускать при входе в систему", "toggleLogin:");
  loginItem_->setTarget(this);
  menu->addItem(loginItem_);
  // Has to follow the assignment of loginItem_, as it returns early without one.
  updateLoginStatus();
  menu->addItem(host::MenuItem::separatorItem());

  auto quit = std::make_shared<host::MenuItem>("Завершить vostrel", "terminate:", "q");
  // Quit goes to the application rather than to this delegate, so "terminate:" is absent from
  // perform and respondsTo.
  quit->setTarget(&host::Application::shared());
  menu->addItem(quit);
  return menu;
}

void MelvarApp::addModeItem(host::Menu& menu) {
  auto mode = std::make_shared<host::MenuItem>("Показывать скорость в строке меню", "changeMode:");
  mode->setTarget(this);
  host::UserDefaults& defaults = host::UserDefaults::standard(kSettingsDomain);
  // An upgrade overwrites the stored choice with speed shown, and records the layout version along
  // with it. This happens before the choice is read below, so the item and the core both start
  // from the new value.
  if (needsSettingsUpgrade(defaults.integerForKey(kLayoutVersionKey))) {
    defaults.setBool(true, kShowSpeedKey);
    defaults.setInteger(kCurrentLayoutVersion, kLayoutVersionKey);
  }
  const bool showSpeed = defaults.boolForKey(kShowSpeedKey);
  mode->setState(showSpeed ? host::ControlState::On : host::ControlState::Off);
  melvar_set_mode(showSpeed ? 1 : 0);
  // Index 4 is right only before the graph is added: it puts the item just below the first
  // separator. With the graph already in at 1, that separator would sit at 4 and this item would
  // land above it.
  menu.insertItem(mode, 4);
}

void MelvarApp::addGraphItem(host::Menu& menu) {
  graph_ =
      std::make_shared<TrafficGraph>(host::Rect{{0, 0}, {kGraphWidth, kGraphHeight}}, graphUptime_);
  graph_->setAccessibilityElement(true);
  graph_->setAccessibilityLabel("История загрузки и отдачи за пять минут");
  auto item = std::make_shared<host::MenuItem>("");
  item->setView(graph_);
  // Goes directly under the header and pushes the rest down by one, so the mode item moves from 4
  // to 5.
  menu.insertItem(item, 1);
}

// Sleep and wake come from the workspace's centre, power changes from the default one, so the
// destructor has to unregister from both. Each selector named here also needs an entry in
// respondsTo and a branch in perform.
void MelvarApp::observe() {
  host::NotificationCenter& workspace = host::Workspace::shared().notificationCenter();
  workspace.addObserver(this, "sleep:", host::kWorkspaceWillSleepNotification);
  workspace.addObserver(this, "wake:", host::kWorkspaceDidWakeNotification);
  workspace.addObserver(this, "screenSleep:", host::kWorkspaceScreensDidSleepNotification);
  workspace.addObserver(this, "screenWake:", host::kWorkspaceScreensDidWakeNotification);
  host::NotificationCenter::defaultCenter().addObserver(
      this, "powerChanged:", host::kPowerStateDidChangeNotification);
}

host::TerminateReply MelvarApp::applicationShouldTerminate(host::Application& application) {
  (void)application;
  // A repeated request while the last reading is held must not start another: readBeforeStop would
  // drop the held one together with its callback.
  if (quitting_) return host::TerminateReply::Later;
  setSocketStopMayFollow(SocketStop::Ends);  // the last reading holds every byte
  // A reading that waits for a long dump is taken when it has answered, the main loop going on
  // meanwhile; the save and the exit follow it then.
  if (readBeforeStop([] {
        melvar_save();
        host::Application::shared().replyToApplicationShouldTerminate(true);
      })) {
    melvar_save();
    return host::TerminateReply::Now;
  }
  // Set only when the reading is held. From here the sleep, wake and mode handlers return early,
  // so none of them drops that reading and the reply that depends on it. The callback cannot run
  // before this line, as hold leaves it to a later turn of the main loop.
  quitting_ = true;
  return host::TerminateReply::Later;
}

void MelvarApp::applicationWillTerminate(host::Application& application) {
  (void)application;
  // The last reading, held for the statistics' answer, cannot wait for the main loop: taken
  // here, the reading waits for that answer itself (a final one, at most kFinalWait), and the
  // save and the exit follow it as they would have.
  if (!quitting_ || !heldReading_) return;
  const std::shared_ptr<HeldReading> held = heldReading_;  // taking it lets go of the member
  takeHeldReading(held);
}

void MelvarApp::menuWillOpen(host::Menu& menu) {
  (void)menu;
  // The status is read afresh at each opening, since it can change outside the app, for example in
  // System Settings.
  updateLoginStatus();
  // addDownload asks for no redraw while the window is hidden, so samples that came in meanwhile
  // are drawn from here.
  if (graph_) graph_->setNeedsDisplay(true);
}

void MelvarApp::updateLoginStatus() {
  if (!loginItem_) return;
  host::LoginService& service = *host::services().loginService;
  const bool available = service.available();
  // The -1 is only a filler: loginItemLook returns on unavailability before it looks at the
  // status.
  const LoginItemLook look = loginItemLook(available, available ? service.status() : -1);
  loginItem_->setEnabled(look.enabled);
  // With the service unavailable there is no state, and the item keeps the one it had.
  if (look.state) loginItem_->setState(controlState(*look.state));
  loginItem_->setTitle(look.title);
}

void MelvarApp::toggleLogin(host::Object* sender) {
  (void)sender;
  // The qualifier picks the free function; a bare name would find this member. The item is already
  // refreshed by the time an alert is shown.
  const ToggleOutcome outcome =
      platform::toggleLogin(*host::services().loginService, [this] { updateLoginStatus(); });
  if (outcome.alert) {
    host::Alert alert;
    alert.setMessageText(outcome.alert->message);
    alert.setInformativeText(outcome.alert->informative);
    alert.runModal();
  }
}

// Keep this list in step with the branches of perform.
bool MelvarApp::respondsTo(std::string_view selector) const {
  static constexpr std::string_view kSelectors[] = {
      "tick:", "changeInterval:", "changeMode:", "powerChanged:", "sleep:",
      "wake:", "screenSleep:",    "screenWake:", "toggleLogin:"};
  for (std::string_view known : kSelectors) {
    if (selector == known) return true;
  }
  return false;
}

bool MelvarApp::perform(std::string_view selector, host::Object* sender) {
  // Gives null for a null sender or one that is not a menu item. The two handlers that read the
  // item's tag or state are then skipped and the call returns false; the others ignore their
  // sender.
  auto* item = dynamic_cast<host::MenuItem*>(sender);
  if (selector == "tick:") {
    tick(sender);
  } else if (selector == "changeInterval:" && item != nullptr) {
    changeInterval(item);
  } else if (selector == "changeMode:" && item != nullptr) {
    changeMode(item);
  } else if (selector == "powerChanged:") {
    powerChanged(sender);
  } else if (selector == "sleep:") {
    sleep(sender);
  } else if (selector == "wake:") {
    wake(sender);
  } else if (selector == "screenSleep:") {
    screenSleep(sender);
  } else if (selector == "screenWake:") {
    screenWake(sender);
  } else if (selector == "toggleLogin:") {
    toggleLogin(sender);
  } else {
    return false;
  }
  return true;
}

}  // namespace melvar::platform
