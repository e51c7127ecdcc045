// System events on Linux: sleep, the screens and the power mode as the system and session buses
// tell them; a sleep that nobody announced is seen afterwards from the gap between the boot and
// monotonic clocks, at the first wake-up after it; the platform profile is polled.
#include "platform/host/app/system_events.h"

#include <memory>

#include "platform/host/app/process_info.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/linux/app/bus_signals.h"
#include "platform/host/linux/app/sleep_watch.h"

namespace melvar::host {
namespace {

// How often the loop looks at the power profile. Low Power Mode only stretches the refresh
// interval to 10 s, so noticing it within half a minute is soon enough, and most refreshes then
// open no file. A little under the longest refresh interval: at 30 s every refresh runs it, where
// exactly 30 s would miss the refresh by a hair's jitter and wake the loop on its own instead.
constexpr double kPowerCheckInterval = 25;
// Long enough that, at every refresh interval, the check never wakes the loop on its own but runs
// in a refresh's wake-up: the longest wait for one is 30 s, from 25 s on.
constexpr double kPowerCheckTolerance = 10;

}  // namespace

void startSystemEvents(RunLoop& loop) {
  auto sleepWatch = std::make_shared<SleepWatch>();
  loop.addWakeHook([sleepWatch] { sleepWatch->check(); });
  ProcessInfo::shared().checkPowerState();  // the baseline; no notification for it
  loop.addPeriodicCheck(
      kPowerCheckInterval, [] { ProcessInfo::shared().checkPowerState(); }, kPowerCheckTolerance);
  startBusSignals(*sleepWatch);
}

}  // namespace melvar::host
