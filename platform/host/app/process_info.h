// What the process knows about its host: uptime and the power mode.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace host {

inline constexpr const char* kPlatformProfilePath = "/sys/firmware/acpi/platform_profile";

class ProcessInfo {
 public:
  static ProcessInfo& shared();

  // Seconds of CLOCK_MONOTONIC, which stands still while the system sleeps.
  double systemUptime() const;
  // The power-profiles service's ActiveProfile is "power-saver"; without one answering, the
  // ACPI platform profile says "low-power"; off where there is neither.
  bool isLowPowerModeEnabled() const;
  // Reads the profile; posts the power-state notification on the default centre when the mode
  // differs from the previous check (the first check only notes it).
  void checkPowerState();

  void setPlatformProfilePath(std::string path);  // tests

 private:
  std::string profilePath() const;

  mutable std::mutex mutex_;
  std::string path_ = kPlatformProfilePath;
  std::optional<bool> lastLowPower_;
};

}  // namespace host
