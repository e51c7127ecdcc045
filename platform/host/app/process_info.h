// What the process knows about its host: the system uptime and Low Power Mode.
#ifndef MELVAR_PLATFORM_HOST_APP_PROCESS_INFO_H
#define MELVAR_PLATFORM_HOST_APP_PROCESS_INFO_H

#include <cstdint>
#include <mutex>
#include <optional>

namespace melvar::host {

class ProcessInfo {
 public:
  static ProcessInfo& shared();

  // Seconds of the host's uptime clock, which stands still while the system sleeps.
  double systemUptime() const;
  // Whether the system runs in Low Power Mode now (the host's answer, asked each time).
  bool isLowPowerModeEnabled() const;
  // Asks for the mode; posts the power-state notification on the default centre when it differs
  // from the previous check (the first check only notes it).
  void checkPowerState();

 private:
  mutable std::mutex mutex_;
  std::optional<bool> lastLowPower_;
  std::uint64_t generation_ = 0;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_PROCESS_INFO_H
