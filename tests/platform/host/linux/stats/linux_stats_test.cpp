// The boundary functions over this machine's kernel: each case runs in a forked child, so that the
// child's network namespace (and the statistics queue it starts) belong to it alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/boundary.h"
#include "platform/host/linux/stats/sockdiag_socket.h"
#include "tests/support/netns_fixture.h"

namespace melvar::testing {
namespace {

struct Totals {
  int rc = -2;
  unsigned long long received = 0;
  unsigned long long sent = 0;
};

Totals query() {
  Totals t;
  unsigned long long age = 0;
  t.rc = melvar_socket_counters(&t.received, &t.sent, &age);
  return t;
}

// Two calls: the second runs after the query the first one sent, so it reports that query's
// answer. Flows that are still open are counted deterministically this way.
Totals settled() {
  query();
  return query();
}

std::string format(const std::vector<unsigned long long>& values) {
  std::ostringstream out;
  for (const auto v : values) out << v << ' ';
  return out.str();
}

std::vector<unsigned long long> parse(const std::string& text) {
  std::istringstream in(text);
  std::vector<unsigned long long> values;
  for (unsigned long long v; in >> v;) values.push_back(v);
  return values;
}

void expectLoopbackAddsNothing(const char* listenAddress, const char* connectAddress) {
  const bool ownNamespace = geteuid() == 0;
  const auto out = runInChild([&]() -> std::string {
    if (ownNamespace && !enterNewNamespace()) return "";
    const int listener = listenOn(listenAddress, 7100);
    if (listener < 0) return "";
    std::thread server([&] { serveOne(listener); });
    const int fd = connectTo(connectAddress, 7100);
    const Totals first = query();
    settled();
    const bool moved = fd >= 0 && exchange(fd, 4 << 20);
    const Totals after = settled();
    melvar_socket_stop();
    const Totals restarted = query();
    close(fd);
    server.join();
    return format({moved, static_cast<unsigned long long>(first.rc), first.received, first.sent,
                   static_cast<unsigned long long>(after.rc), after.received, after.sent,
                   static_cast<unsigned long long>(restarted.rc), restarted.received,
                   restarted.sent});
  });
  ASSERT_TRUE(out.has_value());
  const auto v = parse(*out);
  ASSERT_EQ(v.size(), 10u) << *out;
  ASSERT_EQ(v[0], 1u) << "the loopback transfer failed";
  EXPECT_EQ(v[1], 0u);
  EXPECT_EQ(v[2], 0u);
  EXPECT_EQ(v[3], 0u);
  EXPECT_EQ(v[4], 0u);
  if (ownNamespace) {
    EXPECT_EQ(v[5], 0u);
    EXPECT_EQ(v[6], 0u);
  } else {  // the machine's other traffic may add a little, never the 4 MiB moved
    EXPECT_LT(v[5], 1u << 20);
    EXPECT_LT(v[6], 1u << 20);
  }
  EXPECT_EQ(v[7], 0u);
  EXPECT_EQ(v[8], 0u);
  EXPECT_EQ(v[9], 0u);
}

// Both ends on loopback in either family, also IPv4 loopback reached through a dual-stack IPv6
// socket (::ffff:127.0.0.1), which is how much local software talks to itself.
TEST(LinuxSocketStatsTest, LoopbackTransferAddsNothing) {
  struct Case {
    const char* listen;
    const char* connect;
  };
  for (const Case c :
       {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"::", "::ffff:127.0.0.1"}}) {
    SCOPED_TRACE(c.connect);
    expectLoopbackAddsNothing(c.listen, c.connect);
  }
}

// Short flows closing faster than one query apart: every closure's notice must be read before the
// kernel's queue for them overflows, or its bytes are lost. Flows between two addresses of the
// child's own namespace that are not loopback ones, so that they count.
// The kernel leaves loopback sockets out of the dump itself (they add nothing): of connections
// over 127.0.0.1, ::1 and a non-loopback address of the machine, only the last one's two sockets
// are described, so the others cost neither a message nor their tcp_info.
TEST(LinuxSocketStatsTest, TheKernelLeavesLoopbackSocketsOutOfTheDump) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  const auto out = runInChild([]() -> std::string {
    if (!enterNewNamespace() || std::system("ip addr add 192.0.2.77/32 dev lo") != 0) return "";
    const int listener = listenOn("::", 7120);
    const int fds[] = {connectTo("127.0.0.1", 7120), connectTo("::1", 7120),
                       connectTo("192.0.2.77", 7120)};
    if (listener < 0 || fds[0] < 0 || fds[1] < 0 || fds[2] < 0) return "";
    const auto socket = host::SockDiagSocket::open();
    if (!socket) return "";
    unsigned long long described = 0, loopback = 0;
    const host::DumpOutcome outcome =
        socket->dumpTcp(host::tcpStatesWithBytes(), [&](const host::FlowReport& flow) {
          ++described;
          if (flow.loopback) ++loopback;
        });
    return format(
        {static_cast<unsigned long long>(outcome.error), outcome.complete, described, loopback});
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(parse(*out), (std::vector<unsigned long long>{0, 1, 2, 0}));
}

TEST(LinuxSocketStatsTest, ThousandsOfFlowsClosedBetweenTwoQueriesAreCountedExactly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  constexpr int kFlows = 6000;
  constexpr std::uint32_t kBytes = 1000;
  // The server receives the payload; the kernel counts each side's FIN as a byte received.
  constexpr unsigned long long kReceivedPerFlow = kBytes + 2;
  const auto out = runInChild([&]() -> std::string {
    if (!enterNewNamespace() || std::system("ip addr add 192.0.2.77/32 dev lo") != 0) return "";
    const int listener = listenOn("192.0.2.77", 7300);
    if (listener < 0) return "";
    std::thread server([&] {
      for (int i = 0; i < kFlows; ++i) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        close(fd);
      }
    });
    const Totals start = settled();
    bool ok = start.rc == 0;
    const std::string payload(kBytes, 'x');
    for (int i = 0; ok && i < kFlows; ++i) {
      const int fd = connectTo("192.0.2.77", 7300);
      ok = fd >= 0 && write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(kBytes);
      if (fd >= 0) {
        char byte;
        ok = ok && shutdown(fd, SHUT_WR) == 0 && recv(fd, &byte, 1, 0) == 0;
        close(fd);
      }
    }
    server.join();
    // The notices follow the closes by a moment; then a query takes them in and the next reports.
    const unsigned long long expected = start.received + kFlows * kReceivedPerFlow;
    Totals seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ok && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      seen = settled();
      if (seen.rc != 0 || seen.received >= expected) break;
    }
    const Totals last = settled();
    return format({ok, static_cast<unsigned long long>(last.rc), last.received - start.received});
  });
  ASSERT_TRUE(out.has_value());
  const auto v = parse(*out);
  ASSERT_EQ(v.size(), 3u) << *out;
  ASSERT_EQ(v[0], 1u) << "the flows failed";
  ASSERT_EQ(v[1], 0u);
  EXPECT_EQ(v[2], kFlows * kReceivedPerFlow);
}

enum class Flow { kOpenThroughout, kOpenBeforeStart, kClosedAfterSeen, kClosedBeforeSeen };

struct FlowCase {
  const char* name;
  Flow flow;
};
void PrintTo(const FlowCase& c, std::ostream* os) {
  *os << c.name;
}

// The server side in namespace b: answers one connection, then exits.
class ServerChild {
 public:
  explicit ServerChild(const std::string& ns) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int listener = enterNamespace(ns) ? listenOn("192.0.2.2", 7000) : -1;
      const char ready = listener >= 0 ? 'y' : 'n';
      if (write(fds[1], &ready, 1) != 1 || listener < 0) _exit(1);
      close(fds[1]);
      serveOne(listener);
      _exit(0);
    }
    close(fds[1]);
    char ready = 'n';
    ready_ = pid_ > 0 && read(fds[0], &ready, 1) == 1 && ready == 'y';
    close(fds[0]);
  }
  ~ServerChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

class NamespaceTransferTest : public ::testing::TestWithParam<FlowCase> {};

constexpr std::uint32_t kBefore = 512 << 10;
constexpr std::uint32_t kFirst = 3 << 20;
constexpr std::uint32_t kSecond = 1 << 20;

// In namespace a: a busy loopback flow beside a flow to namespace b. Returns the bytes expected
// (sent, received) and the totals seen once they were reached, or a time-out.
std::string measure(const std::string& ns, Flow flow) {
  if (!enterNamespace(ns)) return "";
  const int loopListener = listenOn("127.0.0.1", 7100);
  if (loopListener < 0) return "";
  std::thread loopServer([&] { serveOne(loopListener); });
  const int loopFd = connectTo("127.0.0.1", 7100);
  bool ok = loopFd >= 0 && exchange(loopFd, 1 << 20);

  int fd = -1;
  if (flow == Flow::kOpenBeforeStart) {
    fd = connectTo("192.0.2.2", 7000);
    ok = ok && fd >= 0 && exchange(fd, kBefore);
  }
  const Totals start = query();
  settled();
  unsigned long long sent = 0;
  unsigned long long received = 0;
  if (fd < 0) {
    fd = connectTo("192.0.2.2", 7000);
    sent = 1;  // the kernel counts the SYN of the side that connects as a byte acked
  }
  ok = ok && fd >= 0 && exchange(fd, kFirst) && exchange(loopFd, 1 << 20);
  sent += 4 + kFirst;
  received += answerLength(kFirst);
  if (flow == Flow::kClosedAfterSeen) {
    settled();  // a dump has seen the flow with its first bytes
    ok = ok && exchange(fd, kSecond);
    sent += 4 + kSecond;
    received += answerLength(kSecond);
  }
  if (flow == Flow::kClosedAfterSeen || flow == Flow::kClosedBeforeSeen) {
    // Wait for the server's FIN before closing: then the socket is in no dump any more, and only
    // the destroy notice can bring its last counts.
    ok = ok && closeFully(fd);
    fd = -1;
  }
  // A closed flow's counts come with the kernel's destroy notice, which follows the close by a
  // moment: wait for them, generously.
  Totals seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ok) {
    seen = query();
    if (seen.rc != 0 || (seen.sent >= sent && seen.received >= received)) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Totals last = settled();  // later notices or dumps must not add the flow again
  if (fd >= 0) close(fd);
  close(loopFd);
  loopServer.join();
  return format({ok, static_cast<unsigned long long>(start.rc), start.received, start.sent, sent,
                 received, static_cast<unsigned long long>(last.rc), last.sent, last.received});
}

TEST_P(NamespaceTransferTest, TransferShowsInTheTotals) {
  NamespacePair namespaces;
  if (!namespaces.ready()) GTEST_SKIP() << "needs root and ip netns";
  ServerChild server(namespaces.b());
  ASSERT_TRUE(server.ready());
  const auto out = runInChild([&] { return measure(namespaces.a(), GetParam().flow); });
  ASSERT_TRUE(out.has_value());
  const auto v = parse(*out);
  ASSERT_EQ(v.size(), 9u) << *out;
  ASSERT_EQ(v[0], 1u) << "the transfer failed";
  EXPECT_EQ(v[1], 0u);
  EXPECT_EQ(v[2], 0u);
  EXPECT_EQ(v[3], 0u);
  const unsigned long long sent = v[4];
  const unsigned long long received = v[5];
  ASSERT_EQ(v[6], 0u);
  // At least what moved; at most a FIN or two more. Counting the loopback flow, the bytes from
  // before the start or the closed flow twice would each be far more.
  EXPECT_GE(v[7], sent);
  EXPECT_LE(v[7], sent + 2);
  EXPECT_GE(v[8], received);
  EXPECT_LE(v[8], received + 2);
}

const FlowCase kFlows[] = {
    {"OpenThroughout", Flow::kOpenThroughout},
    {"OpenBeforeStart", Flow::kOpenBeforeStart},
    {"ClosedAfterSeen", Flow::kClosedAfterSeen},
    {"ClosedBeforeSeen", Flow::kClosedBeforeSeen},
};
INSTANTIATE_TEST_SUITE_P(Flows, NamespaceTransferTest, ::testing::ValuesIn(kFlows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace melvar::testing
