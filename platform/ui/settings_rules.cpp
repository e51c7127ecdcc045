/*
 * Each answer depends on the arguments and fixed constants alone, so the functions can be called
 * in any order.
 */
#include "platform/ui/settings_rules.h"

#include <algorithm>

namespace melvar::platform {

bool shouldMigrateSettings(bool haveDomain, bool haveEarlierDomain) {
  return !haveDomain && haveEarlierDomain;
}

bool needsSettingsUpgrade(long long layoutVersion) {
  return layoutVersion <= 1;
}

int effectiveInterval(long long stored) {
  for (int interval : kIntervals) {
    if (stored == interval) return interval;
  }
  return kDefaultInterval;
}

TimerSettings timerSettings(int interval, bool lowPowerMode) {
  // Low power can only lengthen the period: 2 becomes 10 with tolerance 2.5, while 30 stays 30
  // with tolerance 7.5.
  const double period = lowPowerMode ? std::max(interval, kLowPowerFloor) : interval;
  return TimerSettings{period, period / 4};
}

bool timerRuns(bool systemSleeping, bool displaySleeping) {
  return !systemSleeping && !displaySleeping;
}

}  // namespace melvar::platform
