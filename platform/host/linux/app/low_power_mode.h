// Low Power Mode on Linux: the power-profiles service's last word, else the ACPI platform profile.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_LOW_POWER_MODE_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_LOW_POWER_MODE_H

#include <optional>
#include <string>

namespace melvar::host {

inline constexpr const char* kPlatformProfilePath = "/sys/firmware/acpi/platform_profile";

// The profile file at `path` says "low-power"; off where there is no profile.
bool platformProfileIsLowPower(const std::string& path = kPlatformProfilePath);

// The power-profiles service's word on Low Power Mode, for the process information; none: ask
// the platform profile. Any thread. Kept apart from the service's bus code, so that reading the
// mode needs no bus library.
std::optional<bool> reportedLowPower();
void setReportedLowPower(std::optional<bool> lowPower);

// Low Power Mode on Linux: the service's word, else the platform profile file at `path`.
bool lowPowerModeNow(const std::string& path = kPlatformProfilePath);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_LOW_POWER_MODE_H
