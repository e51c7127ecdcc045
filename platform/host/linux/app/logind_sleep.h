// System sleep as logind announces it. A delay inhibitor lock holds the suspend back until the
// will-sleep notification's handlers have run (the reset reading and the save); the lock is then
// given back, and a new one taken after the wake.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_LOGIND_SLEEP_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_LOGIND_SLEEP_H

#include <memory>

#include "platform/host/linux/app/bus_name.h"

namespace melvar::host {
class NotificationCenter;
class SleepWatch;
}  // namespace melvar::host

namespace melvar::host {

class LogindSleep {
 public:
  // `watch` is told when a sleep was announced, so that the gap the sleep leaves in the clocks
  // is not taken for an unannounced one.
  LogindSleep(BusLink& systemBus, SleepWatch& watch, NotificationCenter& center);
  ~LogindSleep();
  LogindSleep(const LogindSleep&) = delete;
  LogindSleep& operator=(const LogindSleep&) = delete;

  bool holdsLock() const { return lock_ >= 0; }

 private:
  void takeLock();
  void releaseLock();
  void prepareForSleep(bool sleeping);
  void wake();

  SleepWatch& watch_;
  NotificationCenter& center_;
  BusName logind_;
  int lock_ = -1;
  bool asking_ = false;
  bool asleep_ = false;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_LOGIND_SLEEP_H
