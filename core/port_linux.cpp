// Linux.
#include <time.h>

#include <array>
#include <cerrno>

#include "core/port.h"
#include "files/files.h"

namespace melvar::core::port {

std::span<const std::string_view> tunnelPrefixes() {
  // Besides the names the other systems use: tun/tap for OpenVPN and most userspace VPNs, wg for
  // WireGuard. A VPN over TCP on one of them must be counted there, or its own connection and the
  // flows inside it would both be counted.
  static constexpr std::array<std::string_view, 6> kPrefixes{"utun", "ppp", "ipsec",
                                                             "tun",  "tap", "wg"};
  return kPrefixes;
}

int waitForSignal(const sigset_t& signals) {
  siginfo_t info{};
  int number;
  while ((number = sigwaitinfo(&signals, &info)) < 0 && errno == EINTR) {
  }
  return number;
}

void discardPendingSignals(const sigset_t& signals) {
  timespec immediately{0, 0};
  while (sigtimedwait(&signals, nullptr, &immediately) > 0) {
  }
}

std::int64_t uptimeNanos() {
  // Linux's monotonic clock stops while the system is suspended.
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return static_cast<std::int64_t>(mono.tv_sec) * 1'000'000'000 + mono.tv_nsec;
}

Expected<std::string> configDirectory() {
  std::optional<std::string> folder = files::configFolder();
  if (!folder) return Error{files::kNoHomeText};
  return *folder;
}

}  // namespace melvar::core::port
