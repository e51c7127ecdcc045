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

// How often the loop looks at the power profile; a sysfs read every few seconds is free.
constexpr double kPowerCheckInterval = 5;
// Long enough that, at any refresh interval of 5 s or less, the check never wakes the loop on
// its own but runs in a refresh's wake-up.
constexpr double kPowerCheckTolerance = 2.5;

}  // namespace

void startSystemEvents(RunLoop& loop) {
  auto sleepWatch = std::make_shared<SleepWatch>();
  loop.addWakeHook([sleepWatch] { sleepWatch->check(); });
  ProcessInfo::shared().checkPowerState();  // the baseline; no notification for it
  loop.addPeriodicCheck(
      kPowerCheckInterval, [] { ProcessInfo::shared().checkPowerState(); }, kPowerCheckTolerance);
  linux_host::startBusSignals(*sleepWatch);
}

}  // namespace melvar::host
