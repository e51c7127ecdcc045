// Linux.
#include <array>

#include "core/port.h"

namespace melvar::port {

std::span<const std::string_view> tunnelPrefixes() {
  // Besides the names the other systems use: tun/tap for OpenVPN and most userspace VPNs, wg for
  // WireGuard. A VPN over TCP on one of them must be counted there, or its own connection and the
  // flows inside it would both be counted.
  static constexpr std::array<std::string_view, 6> kPrefixes{"utun", "ppp", "ipsec",
                                                             "tun",  "tap", "wg"};
  return kPrefixes;
}

}  // namespace melvar::port
