#include "platform/host/linux/app/bus_signals.h"

#include "platform/host/app/notification_center.h"
#include "platform/host/linux/app/bus_link.h"
#include "platform/host/linux/app/logind_sleep.h"
#include "platform/host/linux/app/power_profiles.h"
#include "platform/host/linux/app/screen_saver.h"

namespace melvar::host {

struct BusSignals::Parts {
  Parts(SleepWatch& sleepWatch, NotificationCenter& workspace)
      : system(BusKind::System),
        session(BusKind::Session),
        logind(system, sleepWatch, workspace),
        screenSaver(session, workspace),
        powerProfiles(system) {
    // The connections' callbacks run in GLib's default context, in which the main loop waits.
    system.start();
    session.start();
  }

  BusLink system;
  BusLink session;
  LogindSleep logind;
  ScreenSaver screenSaver;
  PowerProfiles powerProfiles;
};

BusSignals::BusSignals(SleepWatch& sleepWatch, NotificationCenter& workspace)
    : parts_(std::make_unique<Parts>(sleepWatch, workspace)) {}

BusSignals::~BusSignals() = default;

bool BusSignals::holdsSleepLock() const {
  return parts_->logind.holdsLock();
}

void startBusSignals(SleepWatch& sleepWatch) {
  // Kept to the end of the process: the last of it goes with the process itself.
  static BusSignals* signals =
      std::make_unique<BusSignals>(sleepWatch, Workspace::shared().notificationCenter()).release();
  (void)signals;
}

}  // namespace melvar::host
