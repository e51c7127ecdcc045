// macOS. It has no sigwaitinfo or sigtimedwait, so the signal wait is the plain POSIX one; its
// CLOCK_MONOTONIC keeps counting while the system sleeps, and CLOCK_UPTIME_RAW is the clock that
// stops, as the system uptime does.
#include <time.h>

#include <array>

#include "core/port.h"
#include "files/files.h"

namespace melvar::core::port {

std::span<const std::string_view> tunnelPrefixes() {
  static constexpr std::array<std::string_view, 3> kPrefixes{"utun", "ppp", "ipsec"};
  return kPrefixes;
}

int waitForSignal(const sigset_t& signals) {
  return posix::sigwaitSignal(signals);
}

void discardPendingSignals(const sigset_t& signals) {
  posix::sigwaitDiscardPending(signals);
}

std::int64_t uptimeNanos() {
  timespec uptime{};
  clock_gettime(CLOCK_UPTIME_RAW, &uptime);
  return static_cast<std::int64_t>(uptime.tv_sec) * 1'000'000'000 + uptime.tv_nsec;
}

Expected<std::string> configDirectory() {
  std::optional<std::string> home = files::homeFolder();
  if (!home) return Error{files::kNoHomeText};
  return *home + "/Library/Application Support";
}

}  // namespace melvar::core::port
