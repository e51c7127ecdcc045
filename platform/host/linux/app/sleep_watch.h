// Notices that the system slept: CLOCK_BOOTTIME runs through suspend and CLOCK_MONOTONIC does
// not, so their difference grows by the time spent asleep. Checked at every wake-up of the loop,
// before timers fire, so the will-sleep and did-wake pair arrives first.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_SLEEP_WATCH_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_SLEEP_WATCH_H

#include <functional>

namespace melvar::host {

class NotificationCenter;

class SleepWatch {
 public:
  using Gap = std::function<double()>;  // seconds of BOOTTIME ahead of MONOTONIC

  // Defaults: the real clocks and the workspace's centre.
  explicit SleepWatch(Gap gap = {}, NotificationCenter* center = nullptr);

  // Posts will-sleep then did-wake when the gap grew past the threshold; true if it did.
  // Between sleepAnnounced() and wakeAnnounced() it posts nothing.
  bool check();

  // Someone who hears of sleep in advance posted will-sleep: the gap this sleep leaves is known.
  void sleepAnnounced();
  // ... and posted did-wake: the gap up to now is taken as that sleep's.
  void wakeAnnounced();

  static double bootMinusMonotonic();

 private:
  Gap gap_;
  NotificationCenter* center_;
  double last_;
  bool announced_ = false;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_SLEEP_WATCH_H
