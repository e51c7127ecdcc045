/*
 * Answers from the current services and turns changes of the low-power mode into notifications. A
 * change is noticed only when the check runs, by comparison with the reading before it.
 */
#include "platform/host/app/process_info.h"

#include "platform/host/app/notification_center.h"
#include "platform/host/services.h"

namespace melvar::host {

ProcessInfo& ProcessInfo::shared() {
  static ProcessInfo info;
  return info;
}

double ProcessInfo::systemUptime() const {
  return services().uptime();
}

bool ProcessInfo::isLowPowerModeEnabled() const {
  return services().lowPowerMode();
}

void ProcessInfo::checkPowerState() {
  const bool lowPower = isLowPowerModeEnabled();
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Other services answer from another source: their first answer is a new baseline.
    if (generation_ != servicesGeneration()) lastLowPower_.reset();
    generation_ = servicesGeneration();
    // A first reading only sets the baseline: off, on, on posts once, at the second.
    changed = lastLowPower_.has_value() && *lastLowPower_ != lowPower;
    lastLowPower_ = lowPower;
  }
  // Posted with the lock released, as an observer may call this check again.
  if (changed) NotificationCenter::defaultCenter().post(kPowerStateDidChangeNotification);
}

}  // namespace melvar::host
