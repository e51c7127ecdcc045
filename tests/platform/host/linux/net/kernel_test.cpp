// Against this machine's kernel: loopback traffic moves the counters, the default route is the
// one the kernel reports, and in network namespaces of the test's own a tunnel-named link that
// carries the default route is found.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/boundary.h"
#include "platform/counters/interface_counters.h"
#include "platform/host/linux/net/link_activity.h"
#include "platform/host/linux/net/linux_interface_list.h"
#include "platform/host/net/interface_list.h"
#include "tests/support/fake_host.h"
#include "tests/support/netns_fixture.h"

namespace {

bool findCounter(const char* name, melvar_counter& out) {
  melvar_counter records[128];
  const int n = melvar_counters(records, 128);
  EXPECT_GE(n, 0);
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(records[i].name, name) == 0) {
      out = records[i];
      return true;
    }
  }
  return false;
}

TEST(Kernel, LoopbackCountersGrowWithLoopbackTraffic) {
  melvar_counter before{}, after{};
  ASSERT_TRUE(findCounter("lo", before));
  EXPECT_EQ(before.index, if_nametoindex("lo"));

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof self;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length), 0);
  const std::string payload(1000, 'v');
  constexpr int kDatagrams = 20;
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&self),
                     sizeof self),
              static_cast<ssize_t>(payload.size()));
  }
  close(fd);

  ASSERT_TRUE(findCounter("lo", after));
  EXPECT_GE(after.received - before.received, kDatagrams * payload.size());
  EXPECT_GE(after.sent - before.sent, kDatagrams * payload.size());
}

// The device `ip route get` names for `address`, or "" when the kernel has no route.
std::string routeDevice(const char* family, const char* address) {
  const std::string command =
      std::string("ip ") + family + " -o route get " + address + " 2>/dev/null";
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "?";
  char line[512] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  if (!got) return "";
  const char* dev = std::strstr(line, " dev ");
  if (dev == nullptr) return "";
  char name[IF_NAMESIZE] = {};
  std::sscanf(dev + 5, "%15s", name);
  return name;
}

TEST(Kernel, DefaultRouteIsTheDeviceTheKernelRoutesThrough) {
  struct Case {
    int family;
    const char* ipFamily;
    const char* probe;
  };
  for (const Case c : {Case{2, "-4", "198.51.100.1"}, Case{30, "-6", "2001:db8::1"}}) {
    const std::string dev = routeDevice(c.ipFamily, c.probe);
    ASSERT_NE(dev, "?");
    const int expected = dev.empty() ? 0 : static_cast<int>(if_nametoindex(dev.c_str()));
    EXPECT_EQ(melvar_default_index(c.family), expected) << c.ipFamily << " via " << dev;
  }
}

using melvar::testing::Namespace;

struct Findings {
  int index4 = -1, index6 = -1;
  unsigned utun7 = 0, ppp4 = 0;
  int utun7Counted = 0;
};

// Runs the lookups in a child that entered the namespace: netlink sockets belong to the
// namespace of the thread that opens them.
bool lookInside(const Namespace& ns, Findings& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(fds[0]);
    Findings f;
    if (melvar::testing::enterNamespace(ns.name())) {
      f.index4 = melvar_default_index(2);
      f.index6 = melvar_default_index(30);
      f.utun7 = if_nametoindex("utun7");
      f.ppp4 = if_nametoindex("ppp4");
      melvar::host::LinuxInterfaceList
          inside;  // the process-wide one may hold a socket from outside
      auto installed = melvar::testing::replaceServices(
          [&inside](melvar::host::Services& s) { s.interfaceList = &inside; });
      melvar_counter records[32];
      const int n = melvar_counters(records, 32);
      for (int i = 0; i < n; ++i) {
        if (std::strcmp(records[i].name, "utun7") == 0 && records[i].index == f.utun7) {
          f.utun7Counted = 1;
        }
      }
    }
    const bool written = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  Findings f;
  const bool got = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  out = f;
  return true;
}

TEST(Kernel, TunnelCarryingTheDefaultRouteInsideANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  const Namespace ns("vostrel-ct");
  if (!ns.ok()) GTEST_SKIP() << "ip netns is not available";

  Findings bare;
  ASSERT_TRUE(lookInside(ns, bare));
  EXPECT_EQ(bare.index4, 0) << "a namespace with only lo has no default route";
  EXPECT_EQ(bare.index6, 0);

  // Dummy links may be missing from the kernel; a veth pair with both ends up carries as well.
  const bool links =
      (ns.ip("link add utun7 type dummy") || ns.ip("link add utun7 type veth peer name peer7")) &&
      (ns.ip("link add ppp4 type dummy") || ns.ip("link add ppp4 type veth peer name peer4"));
  ASSERT_TRUE(links);
  for (const char* dev : {"utun7", "peer7", "ppp4", "peer4"})
    ns.ip(std::string("link set ") + dev + " up");
  ASSERT_TRUE(ns.ip("addr add 10.99.0.1/24 dev utun7"));
  ASSERT_TRUE(ns.ip("route add default dev utun7"));
  const bool ipv6 = ns.ip("-6 route add default dev ppp4");

  Findings f;
  ASSERT_TRUE(lookInside(ns, f));
  ASSERT_NE(f.utun7, 0u);
  EXPECT_EQ(f.index4, static_cast<int>(f.utun7));
  EXPECT_EQ(f.utun7Counted, 1);
  if (ipv6) {
    EXPECT_EQ(f.index6, static_cast<int>(f.ppp4));
  } else {
    EXPECT_EQ(f.index6, 0) << "no IPv6 route could be added, so none is found";
  }
}

}  // namespace

namespace {

TEST(Kernel, InterfaceListAnswersLikeTheSysctl) {
  melvar::host::LinuxInterfaceList list;
  int name[6] = {4, 17, 0, 0, 6, 0};
  std::size_t needed = 0;
  ASSERT_EQ(list.sysctl(name, 6, nullptr, &needed), 0);
  ASSERT_GE(needed, 180u);  // at least lo

  std::vector<unsigned char> buffer(needed + 4096);
  std::size_t length = buffer.size();
  ASSERT_EQ(list.sysctl(name, 6, buffer.data(), &length), 0);
  EXPECT_EQ(length % 4, 0u);
  melvar_counter records[128];
  EXPECT_GT(melvar::platform::walkInterfaceList(buffer.data(), length, records, 128), 0);

  std::size_t tooSmall = 100;
  errno = 0;
  EXPECT_EQ(list.sysctl(name, 6, buffer.data(), &tooSmall), -1);
  EXPECT_EQ(errno, ENOMEM);

  name[4] = 3;  // NET_RT_IFLIST: not answered
  errno = 0;
  EXPECT_EQ(list.sysctl(name, 6, nullptr, &needed), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(list.sysctl(melvar::host::kIfList2Name, 5, nullptr, &needed), -1);
  EXPECT_EQ(list.sysctl(melvar::host::kIfList2Name, 6, nullptr, nullptr), -1);
}

// A size query keeps the list it dumped for the read that follows, so measuring and reading cost
// one dump; every other call dumps afresh, and a buffer too small still fails with ENOMEM. The
// dumps are counted by the activity record each complete dump is noted in.
TEST(Kernel, ASizeQueryAndTheReadAfterItShareOneDump) {
  struct Case {
    const char* calls;  // m: size query, r: read into a large buffer, s: read into 100 bytes
    std::uint64_t dumps;
  };
  const Case cases[] = {
      {"mr", 1}, {"rr", 2}, {"mrr", 2}, {"mmr", 2}, {"msr", 3}, {"m", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    melvar::host::LinkActivity activity;
    melvar::host::LinuxInterfaceList list(&activity);
    int name[6] = {4, 17, 0, 0, 6, 0};
    std::vector<unsigned char> buffer(1 << 20);
    for (const char* call = c.calls; *call != '\0'; ++call) {
      std::size_t length = 0;
      if (*call == 'm') {
        ASSERT_EQ(list.sysctl(name, 6, nullptr, &length), 0);
        EXPECT_GE(length, 180u);  // at least lo
        continue;
      }
      length = *call == 's' ? 100 : buffer.size();
      errno = 0;
      const int rc = list.sysctl(name, 6, buffer.data(), &length);
      if (*call == 's') {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, ENOMEM);
        continue;
      }
      ASSERT_EQ(rc, 0);
      melvar_counter records[128];
      const int n = melvar::platform::walkInterfaceList(buffer.data(), length, records, 128);
      bool lo = false;
      for (int i = 0; i < n; ++i) {
        lo = lo ||
             (std::strcmp(records[i].name, "lo") == 0 && records[i].index == if_nametoindex("lo"));
      }
      EXPECT_TRUE(lo) << "the list read holds no lo";
    }
    EXPECT_EQ(activity.mark(), c.dumps);
  }
}

}  // namespace
