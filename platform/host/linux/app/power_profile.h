// Low Power Mode on Linux, headless: the ACPI platform profile.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_POWER_PROFILE_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_POWER_PROFILE_H

#include <string>

namespace melvar::host {

inline constexpr const char* kPlatformProfilePath = "/sys/firmware/acpi/platform_profile";

// The profile file at `path` says "low-power"; off where there is no profile.
bool platformProfileIsLowPower(const std::string& path = kPlatformProfilePath);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_POWER_PROFILE_H
