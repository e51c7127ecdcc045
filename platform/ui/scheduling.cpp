// When the core takes a reading: the refresh timer, the two settings that change it, and the
// reset readings around sleep and wake.
#include <algorithm>
#include <optional>

#include "core/boundary.h"
#include "platform/host/app/notification_center.h"
#include "platform/host/app/process_info.h"
#include "platform/host/app/user_defaults.h"
#include "platform/sockets/socket_stats.h"
#include "platform/ui/melvar_app.h"
#include "platform/ui/settings_rules.h"

namespace melvar::platform {
namespace {

// Display sleep can come in floods (any process of the session may own the screen saver's
// name), and each save is a synced rename.
constexpr double kSleepSaveGap = 1.0;

}  // namespace

void MelvarApp::saveForSleep(bool displaysOnly) {
  host::RunLoop& loop = host::RunLoop::main();
  const double now = loop.now();
  // The system's own sleep always saves at once: the machine stops as soon as the handler
  // returns, and only the system announces it. So does the first display sleep of a burst.
  if (!displaysOnly || !lastSleepSave_ || now - *lastSleepSave_ >= kSleepSaveGap) {
    if (sleepSave_) {
      sleepSave_->invalidate();
      sleepSave_.reset();
    }
    lastSleepSave_ = now;
    melvar_save();
    return;
  }
  // One save at the end of the second takes the bytes of every sleep in it. Awake again by
  // then, the minute's save takes them, as it does any time the displays are on.
  if (sleepSave_) return;
  sleepSave_ = host::Timer::make(
      *lastSleepSave_ + kSleepSaveGap - now,
      [this](host::Timer&) {
        sleepSave_.reset();
        if (!systemSleeping_ && !displaySleeping_) return;
        lastSleepSave_ = host::RunLoop::main().now();
        melvar_save();
      },
      /*repeats=*/false);
  loop.addTimer(sleepSave_, host::RunLoopMode::Common);
}

void MelvarApp::schedule() {
  reschedule(/*keepPhase=*/false);
}

void MelvarApp::reschedule(bool keepPhase) {
  std::shared_ptr<host::Timer> previous = std::move(timer_);
  timer_.reset();
  const int interval =
      effectiveInterval(host::UserDefaults::standard(kSettingsDomain).integerForKey(kIntervalKey));
  for (const auto& item : intervalItems_) {
    item->setState(item->tag() == interval ? host::ControlState::On : host::ControlState::Off);
  }
  std::optional<double> lastFiring;
  if (previous && previous->isValid() && previous->fireDate()) {
    lastFiring = *previous->fireDate() - previous->timeInterval();
  }
  if (!timerRuns(systemSleeping_, displaySleeping_)) {
    if (previous) previous->invalidate();
    return;
  }
  const TimerSettings settings =
      timerSettings(interval, host::ProcessInfo::shared().isLowPowerModeEnabled());
  host::RunLoop& loop = host::RunLoop::main();
  // A power mode that flaps must not hold the refresh back: restarting the count at every change
  // would starve it. Where the period stays, the timer stays as it was; a new period runs from
  // the last firing (or the start), and a date already past fires at the next wake-up.
  if (keepPhase && lastFiring && previous->timeInterval() == settings.period &&
      previous->tolerance() == settings.tolerance) {
    timer_ = std::move(previous);
    return;
  }
  if (previous) previous->invalidate();
  timer_ = host::Timer::make(settings.period, this, "tick:", /*repeats=*/true);
  timer_->setTolerance(settings.tolerance);
  // Common modes: the title and the graph keep refreshing while the menu is open.
  loop.addTimer(timer_, host::RunLoopMode::Common);
  if (keepPhase && lastFiring) {
    timer_->setFireDate(std::max(loop.now(), *lastFiring + settings.period));
  }
}

struct HeldReading {
  std::shared_ptr<host::Timer> limit;
  bool beforeStop = false;      // melvar_tick(1), the last reading before a stop
  std::function<void()> after;  // what follows that reading (the save, the exit)
};

void MelvarApp::readWhenFresh() {
  if (heldReading_ || quitting_) return;  // the reading on its way serves this one too
  hold(/*beforeStop=*/false, kFreshLimit, {});
}

bool MelvarApp::readBeforeStop(std::function<void()> after) {
  dropHeldReading();
  return hold(/*beforeStop=*/true, kStopLimit, std::move(after));
}

bool MelvarApp::hold(bool beforeStop, double limit, std::function<void()> after) {
  auto held = std::make_shared<HeldReading>();
  held->beforeStop = beforeStop;
  held->after = std::move(after);
  std::weak_ptr<HeldReading> weak = held;
  auto take = [this, weak] {
    if (auto still = weak.lock()) takeHeldReading(still);
  };
  // Posted from the statistics queue; the main loop runs it. A reading dropped or taken by then
  // is gone, and so is this delegate's hold on it.
  if (whenSocketCountsFresh([take] { host::RunLoop::main().post(take); })) {
    melvar_tick(beforeStop ? 1 : 0);
    return true;
  }
  held->limit = host::Timer::make(
      limit, [take](host::Timer&) { take(); }, /*repeats=*/false);
  host::RunLoop::main().addTimer(held->limit, host::RunLoopMode::Common);
  heldReading_ = std::move(held);
  return false;
}

void MelvarApp::takeHeldReading(const std::shared_ptr<HeldReading>& held) {
  if (held != heldReading_) return;
  dropHeldReading();
  melvar_tick(held->beforeStop ? 1 : 0);
  if (held->after) held->after();
}

void MelvarApp::dropHeldReading() {
  if (!heldReading_) return;
  heldReading_->limit->invalidate();
  heldReading_.reset();
}

void MelvarApp::tick(host::Object* sender) {
  (void)sender;
  readWhenFresh();
}

void MelvarApp::changeInterval(host::MenuItem* sender) {
  host::UserDefaults::standard(kSettingsDomain).setInteger(sender->tag(), kIntervalKey);
  schedule();
}

void MelvarApp::changeMode(host::MenuItem* sender) {
  if (quitting_) return;
  const bool on = sender->state() != host::ControlState::On;
  sender->setState(on ? host::ControlState::On : host::ControlState::Off);
  host::UserDefaults::standard(kSettingsDomain).setBool(on, kShowSpeedKey);
  melvar_set_mode(on ? 1 : 0);
  readWhenFresh();
}

void MelvarApp::powerChanged(host::Object* notification) {
  (void)notification;
  // The power-state notification may come from any thread; the timer and the menu items
  // belong to the main one.
  if (host::RunLoop::isMainThread()) {
    reschedule(/*keepPhase=*/true);
  } else {
    host::RunLoop::main().post([this] { reschedule(/*keepPhase=*/true); });
  }
}

void MelvarApp::sleep(host::Object* notification) {
  (void)notification;
  if (quitting_) return;  // the quit's own reading is on its way and saves
  // The reading before it holds every byte up to the stop in melvar_save. Where the system waits
  // for it (a hold on the sleep), a reading that waits for a long dump is taken when it has
  // answered, the save follows it then, and the hold goes with them.
  setSocketStopMayFollow(SocketStop::Ends);
  const std::shared_ptr<const void> hold = host::Workspace::shared().sleepHold();
  if (!hold) {
    dropHeldReading();
    melvar_tick(1);
    saveForSleep(/*displaysOnly=*/false);
  } else if (readBeforeStop([this, hold] { saveForSleep(/*displaysOnly=*/false); })) {
    saveForSleep(/*displaysOnly=*/false);
  }
  systemSleeping_ = true;
  schedule();
}

void MelvarApp::wake(host::Object* notification) {
  (void)notification;
  if (quitting_) return;
  // A sleep reading still on its way (the system did not wait for it) is not taken now: this
  // reading counts what moved.
  dropHeldReading();
  systemSleeping_ = false;
  setSocketStopMayFollow(SocketStop::NotSoon);
  melvar_tick(1);
  schedule();
}

void MelvarApp::screenSleep(host::Object* notification) {
  (void)notification;
  if (quitting_) return;
  // The machine goes on while the screens are dark: the stop in melvar_save keeps the flows'
  // bases, so that the reading at the wake counts what they carried meanwhile. A reading that
  // waits for a long dump is taken when it has answered, and the save follows it then.
  setSocketStopMayFollow(SocketStop::KeepsFlows);
  if (readBeforeStop([this] { saveForSleep(/*displaysOnly=*/true); })) {
    saveForSleep(/*displaysOnly=*/true);
  }
  displaySleeping_ = true;
  schedule();
}

void MelvarApp::screenWake(host::Object* notification) {
  (void)notification;
  if (quitting_) return;
  // A display-sleep reading still on its way is not needed: the flows kept their bases, and
  // this reading counts what they carried.
  dropHeldReading();
  displaySleeping_ = false;
  setSocketStopMayFollow(SocketStop::NotSoon);
  melvar_tick(1);
  schedule();
}

}  // namespace melvar::platform
