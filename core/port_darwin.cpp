// macOS.
#include <array>

#include "core/port.h"

namespace melvar::port {

std::span<const std::string_view> tunnelPrefixes() {
  static constexpr std::array<std::string_view, 3> kPrefixes{"utun", "ppp", "ipsec"};
  return kPrefixes;
}

}  // namespace melvar::port
