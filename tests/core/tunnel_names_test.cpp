// Which interface names count as VPN tunnels. Built twice: against the port file of this build's
// system, and against the macOS one, which nothing else here compiles.
#include <gtest/gtest.h>

#include "core/tracker.h"

namespace melvar::core {
namespace {

TEST(TunnelNames, PrefixesOfThisSystem) {
  struct Case {
    const char* name;
    bool onLinux;
    bool onMacOS;
  };
  const Case cases[] = {
      {"utun4", true, true},  {"ppp", true, true},     {"ppp0", true, true},
      {"ipsec0", true, true}, {"ipse", false, false},  {"UTUN0", false, false},
      {"utu", false, false},  {"en0", false, false},   {"", false, false},
      {"tun0", true, false},  {"tap3", true, false},   {"wg0", true, false},
      {"wgcf", true, false},  {"tu", false, false},    {"w", false, false},
      {"WG0", false, false},  {"xtun0", false, false}, {"eth0", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isTunnelName(c.name), MELVAR_TEST_MACOS_PORT ? c.onMacOS : c.onLinux) << c.name;
  }
}

}  // namespace
}  // namespace melvar::core
