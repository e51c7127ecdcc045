/*
 * Detects a sleep by comparing the present clock gap with the one remembered from the previous
 * look, unless the sleep was announced.
 */
#include "platform/host/linux/app/sleep_watch.h"

#include <time.h>

#include "platform/host/app/notification_center.h"

namespace melvar::host {
namespace {

// The two clocks drift apart by far less than this while awake.
constexpr double kSleepThreshold = 1.0;

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

double SleepWatch::bootMinusMonotonic() {
  return seconds(CLOCK_BOOTTIME) - seconds(CLOCK_MONOTONIC);
}

// The first reading is the baseline, so sleep before construction is not reported. It calls gap_,
// which must therefore stay declared before last_.
SleepWatch::SleepWatch(Gap gap, NotificationCenter* center)
    : gap_(gap ? std::move(gap) : Gap(bootMinusMonotonic)),
      center_(center != nullptr ? center : &Workspace::shared().notificationCenter()),
      last_(gap_()) {}

bool SleepWatch::check() {
  const double gap = gap_();
  const bool slept = !announced_ && gap - last_ > kSleepThreshold;
  // Moved on at every call, so one sleep counts once: from 5 to 65 reports, the next 65 does not.
  last_ = gap;
  if (slept) {
    center_->post(kWorkspaceWillSleepNotification);
    center_->post(kWorkspaceDidWakeNotification);
  }
  return slept;
}

void SleepWatch::sleepAnnounced() {
  announced_ = true;
}

void SleepWatch::wakeAnnounced() {
  announced_ = false;
  last_ = gap_();
}

}  // namespace melvar::host
