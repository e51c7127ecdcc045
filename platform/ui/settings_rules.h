// The decisions behind the settings and the refresh timer, kept apart from the objects they
// drive so each rule can be checked on its own.
#ifndef MELVAR_PLATFORM_UI_SETTINGS_RULES_H
#define MELVAR_PLATFORM_UI_SETTINGS_RULES_H

#include <array>

namespace melvar::platform {

inline constexpr const char* kSettingsDomain = "local.vostrel.app";
inline constexpr const char* kEarlierSettingsDomain = "local.melvar.app";
inline constexpr const char* kIntervalKey = "interval";
inline constexpr const char* kShowSpeedKey = "showSpeed";
inline constexpr const char* kLayoutVersionKey = "layoutVersion";
inline constexpr long long kCurrentLayoutVersion = 2;

inline constexpr std::array<int, 4> kIntervals = {2, 5, 10, 30};
inline constexpr int kDefaultInterval = 5;
inline constexpr int kLowPowerFloor = 10;

// Copy the earlier domain only when ours does not exist yet, whatever ours holds.
bool shouldMigrateSettings(bool haveDomain, bool haveEarlierDomain);
// Settings from before layout 2 switch the title to speeds, once.
bool needsSettingsUpgrade(long long layoutVersion);
// The stored interval when it is one of the menu's choices, else the default.
int effectiveInterval(long long stored);

struct TimerSettings {
  double period;
  double tolerance;
  bool operator==(const TimerSettings&) const = default;
};
TimerSettings timerSettings(int interval, bool lowPowerMode);

// A refresh timer runs only while neither the system nor the displays sleep.
bool timerRuns(bool systemSleeping, bool displaySleeping);

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_UI_SETTINGS_RULES_H
