// The system's own news, as the application hears it: system sleep and wake and display sleep
// and wake on the workspace's centre, power-state changes on the default centre (the names of
// notification_center.h).
#ifndef MELVAR_PLATFORM_HOST_APP_SYSTEM_EVENTS_H
#define MELVAR_PLATFORM_HOST_APP_SYSTEM_EVENTS_H

namespace melvar::host {

class RunLoop;

// Starts whatever the host needs to hear the system, once, on the main thread before `loop`
// first runs; notifications are posted on the main thread. Before the first wake-up it takes
// the power state's baseline (ProcessInfo::checkPowerState), which posts nothing. A will-sleep
// arrives before the system sleeps where the host can tell in advance, and otherwise, with its
// did-wake, before any timer fires after the wake. Each host defines it.
void startSystemEvents(RunLoop& loop);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_SYSTEM_EVENTS_H
