// When the core takes a reading: the refresh timer, the two settings that change it, and the
// reset readings around sleep and wake.
#include "core/boundary.h"
#include "platform/host/app/process_info.h"
#include "platform/host/app/user_defaults.h"
#include "platform/sockets/socket_stats.h"
#include "platform/ui/melvar_app.h"
#include "platform/ui/settings_rules.h"

namespace melvar::platform {

void MelvarApp::schedule() {
  if (timer_) {
    timer_->invalidate();
    timer_.reset();
  }
  const int interval =
      effectiveInterval(host::UserDefaults::standard(kSettingsDomain).integerForKey(kIntervalKey));
  for (const auto& item : intervalItems_) {
    item->setState(item->tag() == interval ? host::ControlState::On : host::ControlState::Off);
  }
  if (!timerRuns(systemSleeping_, displaySleeping_)) return;
  const TimerSettings settings =
      timerSettings(interval, host::ProcessInfo::shared().isLowPowerModeEnabled());
  timer_ = host::Timer::make(settings.period, this, "tick:", /*repeats=*/true);
  timer_->setTolerance(settings.tolerance);
  // Common modes: the title and the graph keep refreshing while the menu is open.
  host::RunLoop::main().addTimer(timer_, host::RunLoopMode::Common);
}

void MelvarApp::tick(host::Object* sender) {
  (void)sender;
  melvar_tick(0);
}

void MelvarApp::changeInterval(host::MenuItem* sender) {
  host::UserDefaults::standard(kSettingsDomain).setInteger(sender->tag(), kIntervalKey);
  schedule();
}

void MelvarApp::changeMode(host::MenuItem* sender) {
  const bool on = sender->state() != host::ControlState::On;
  sender->setState(on ? host::ControlState::On : host::ControlState::Off);
  host::UserDefaults::standard(kSettingsDomain).setBool(on, kShowSpeedKey);
  melvar_set_mode(on ? 1 : 0);
  melvar_tick(0);
}

void MelvarApp::powerChanged(host::Object* notification) {
  (void)notification;
  // The power-state notification may come from any thread; the timer and the menu items
  // belong to the main one.
  if (host::RunLoop::isMainThread()) {
    schedule();
  } else {
    host::RunLoop::main().post([this] { schedule(); });
  }
}

void MelvarApp::sleep(host::Object* notification) {
  (void)notification;
  // The reading before it holds every byte up to the stop in melvar_save.
  setSocketStopMayFollow(SocketStop::Ends);
  melvar_tick(1);
  melvar_save();
  systemSleeping_ = true;
  schedule();
}

void MelvarApp::wake(host::Object* notification) {
  (void)notification;
  systemSleeping_ = false;
  setSocketStopMayFollow(SocketStop::NotSoon);
  melvar_tick(1);
  schedule();
}

void MelvarApp::screenSleep(host::Object* notification) {
  (void)notification;
  // The machine goes on while the screens are dark: the stop in melvar_save keeps the flows'
  // bases, so that the reading at the wake counts what they carried meanwhile.
  setSocketStopMayFollow(SocketStop::KeepsFlows);
  melvar_tick(1);
  melvar_save();
  displaySleeping_ = true;
  schedule();
}

void MelvarApp::screenWake(host::Object* notification) {
  (void)notification;
  displaySleeping_ = false;
  setSocketStopMayFollow(SocketStop::NotSoon);
  melvar_tick(1);
  schedule();
}

}  // namespace melvar::platform
