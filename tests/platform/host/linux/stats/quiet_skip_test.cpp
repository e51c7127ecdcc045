// The dumps a manager leaves out, against this machine's kernel: one that skips its dump while the
// link dumps show nothing moved, or asks for its known flows by name while no connection was
// opened, must end with exactly the totals of one that dumps on every query, through flows that
// keep sending, quiet periods, connections opened and flows that close.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/host/linux/net/link_activity.h"
#include "platform/host/linux/net/linux_interface_list.h"
#include "platform/host/linux/stats/linux_stats_manager.h"
#include "platform/sockets/socket_collector.h"
#include "tests/support/netns_fixture.h"

namespace melvar::host {
namespace {

// The kernel's, except that it never tells how many connections were opened: a manager fed by it
// dumps on every query that is not skipped.
class DumpOnlyFeed final : public TcpFlowFeed {
 public:
  explicit DumpOnlyFeed(std::unique_ptr<SockDiagSocket> socket) : socket_(std::move(socket)) {}
  bool destroySubscribed() const override { return socket_->destroySubscribed(); }
  DumpOutcome dumpTcp(std::uint32_t states, const FlowCallback& onFlow) override {
    return socket_->dumpTcp(states, onFlow);
  }
  bool drainDestroyed(const FlowCallback& onFlow) override {
    return socket_->drainDestroyed(onFlow);
  }
  int eventDescriptor() const override { return socket_->eventDescriptor(); }

 private:
  std::unique_ptr<SockDiagSocket> socket_;
};

// A manager with its own queue and collector, asked as the meter asks.
class Meter {
 public:
  explicit Meter(const LinkActivity* activity, bool dumpOnly = false) {
    std::unique_ptr<TcpFlowFeed> feed;
    if (auto socket = SockDiagSocket::open(); socket && dumpOnly) {
      feed = std::make_unique<DumpOnlyFeed>(std::move(socket));
    } else {
      feed = std::move(socket);
    }
    manager_ = std::make_shared<LinuxStatsManager>(queue_, std::move(feed), activity);
    queue_.sync([&] {
      manager_->setDelegate(&collector_);
      ok_ = manager_->addAllTCP();
    });
  }
  ~Meter() {
    queue_.sync([&] {
      manager_->invalidate();
      manager_.reset();
    });
  }
  bool ok() const { return ok_; }
  void query() {
    queue_.sync([&] { manager_->queryAllCounts(nullptr); });
    queue_.sync([] {});  // its answer
  }
  std::pair<std::uint64_t, std::uint64_t> totals() {
    std::pair<std::uint64_t, std::uint64_t> t;
    queue_.sync([&] { t = {collector_.received(), collector_.sent()}; });
    return t;
  }
  std::uint64_t quietQueries() {
    std::uint64_t n = 0;
    queue_.sync([&] { n = manager_->quietQueries(); });
    return n;
  }
  std::uint64_t lookedUpQueries() {
    std::uint64_t n = 0;
    queue_.sync([&] { n = manager_->lookedUpQueries(); });
    return n;
  }

 private:
  SerialQueue queue_{"test.quiet"};
  platform::MelvarSocketCollector collector_;
  std::shared_ptr<LinuxStatsManager> manager_;
  bool ok_ = false;
};

TEST(QuietLinksOnTheKernel, SkippingMeterEndsWithTheSameTotalsAsOneThatAlwaysDumps) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  const auto out = testing::runInChild([]() -> std::string {
    // An address on lo that is not a loopback one, so that its flows count.
    if (!testing::enterNewNamespace() || std::system("ip addr add 192.0.2.78/32 dev lo") != 0) {
      return "";
    }
    LinkActivity activity;
    LinuxInterfaceList links(&activity);
    auto linkDump = [&] {
      std::size_t size = 0;
      const int name[6] = {4, 17, 0, 0, 6, 0};  // CTL_NET, PF_ROUTE, NET_RT_IFLIST2
      return links.sysctl(name, 6, nullptr, &size) == 0;
    };
    Meter skipping(&activity);
    Meter dumping(nullptr);
    if (!skipping.ok() || !dumping.ok()) return "";
    auto refresh = [&] {
      const bool dumped = linkDump();
      skipping.query();
      dumping.query();
      return dumped;
    };

    const int listener = testing::listenOn("192.0.2.78", 7400);
    if (listener < 0) return "";
    // One server thread per connection: each answers its flow until the client closes it.
    std::thread servers[2] = {std::thread([&] { testing::serveOne(listener); }),
                              std::thread([&] { testing::serveOne(listener); })};
    bool ok = refresh() && refresh();  // the bases
    const int steady = testing::connectTo("192.0.2.78", 7400);
    const int brief = testing::connectTo("192.0.2.78", 7400);
    ok = ok && steady >= 0 && brief >= 0;
    ok = ok && testing::exchange(steady, 30000) && testing::exchange(brief, 7000);
    ok = ok && refresh() && refresh();
    for (int i = 0; ok && i < 3; ++i) ok = refresh();  // quiet
    ok = ok && testing::exchange(steady, 5000) && refresh() && refresh();
    // While the flows are open their bytes reach the totals through dumps only. The two meters
    // are compared over a refresh in which no packet passed: one between the link dump and the
    // dumping meter's query (the client's delayed ACK of the last answer, some 40 ms on) reaches
    // the skipping meter only at its next refresh, as it would any meter that read a moment
    // earlier.
    std::pair<std::uint64_t, std::uint64_t> openSkipping, openDumping;
    bool settled = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         ok && !settled && std::chrono::steady_clock::now() < until;) {
      ok = linkDump();
      const std::uint64_t mark = activity.mark();
      skipping.query();
      dumping.query();
      openSkipping = skipping.totals();
      openDumping = dumping.totals();
      settled = linkDump() && activity.quietSince(mark);
    }
    ok = ok && settled;
    // A close in a quiet period: after the link dump, before the query.
    ok = ok && linkDump() && testing::closeFully(brief);
    skipping.query();
    dumping.query();
    for (int i = 0; ok && i < 2; ++i) ok = refresh();
    ok = ok && testing::exchange(steady, 1000) && testing::closeFully(steady);
    for (std::thread& server : servers) server.join();
    // The destroy notices follow the closes by a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ok && std::chrono::steady_clock::now() < deadline) {
      refresh();
      if (skipping.totals() == dumping.totals()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    refresh();
    const auto a = skipping.totals();
    const auto b = dumping.totals();
    std::ostringstream result;
    result << ok << ' ' << (openSkipping == openDumping) << ' ' << a.first << ' ' << a.second << ' '
           << b.first << ' ' << b.second << ' ' << skipping.quietQueries() << ' '
           << dumping.quietQueries();
    return result.str();
  });
  ASSERT_TRUE(out.has_value());
  std::istringstream in(*out);
  int ok = 0;
  int sameWhileOpen = 0;
  std::uint64_t skipReceived = 0, skipSent = 0, dumpReceived = 0, dumpSent = 0, skipped = 0,
                dumpSkipped = 0;
  ASSERT_TRUE(in >> ok >> sameWhileOpen >> skipReceived >> skipSent >> dumpReceived >> dumpSent >>
              skipped >> dumpSkipped)
      << *out;
  ASSERT_EQ(ok, 1) << "the flows failed";
  EXPECT_EQ(sameWhileOpen, 1) << "the totals differed while the flows were open";
  EXPECT_GT(dumpReceived, 43000u) << "the flows' bytes were counted";
  EXPECT_EQ(skipReceived, dumpReceived);
  EXPECT_EQ(skipSent, dumpSent);
  EXPECT_GT(skipped, 0u) << "no query was quiet: the skip was not exercised";
  EXPECT_EQ(dumpSkipped, 0u);
}

// Asked by name, a steady flow's bytes reach the totals at the next query, as a dump would bring
// them; a connection opened meanwhile is found by the dump it brings back.
TEST(FlowLookupsOnTheKernel, MeterAskingByNameEndsWithTheSameTotalsAsOneThatAlwaysDumps) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  const auto out = testing::runInChild([]() -> std::string {
    if (!testing::enterNewNamespace() || std::system("ip addr add 192.0.2.79/32 dev lo") != 0) {
      return "";
    }
    Meter asking(nullptr);
    Meter dumping(nullptr, true);
    if (!asking.ok() || !dumping.ok()) return "";
    auto both = [&] {
      asking.query();
      dumping.query();
    };
    const int listener = testing::listenOn("192.0.2.79", 7401);
    if (listener < 0) return "";
    std::thread servers[2] = {std::thread([&] { testing::serveOne(listener); }),
                              std::thread([&] { testing::serveOne(listener); })};
    both();
    both();  // the bases
    const int steady = testing::connectTo("192.0.2.79", 7401);
    bool ok = steady >= 0 && testing::exchange(steady, 20000);
    for (int i = 0; i < 3; ++i) both();  // a connection was opened: two dumps, then by name

    // Both ends' received bytes: the request with its length, and the answer.
    auto received = [](std::uint32_t length) {
      return length + sizeof length + testing::answerLength(length);
    };
    const std::uint64_t asked = asking.lookedUpQueries();
    const std::uint64_t before = asking.totals().first;
    ok = ok && testing::exchange(steady, 9000);
    asking.query();
    const bool seenByName =
        asking.lookedUpQueries() > asked && asking.totals().first - before >= received(9000);
    dumping.query();

    const std::uint64_t beforeNew = asking.totals().first;
    const int second = testing::connectTo("192.0.2.79", 7401);
    ok = ok && second >= 0 && testing::exchange(second, 4000);
    asking.query();
    const bool newSeen = asking.totals().first - beforeNew >= received(4000);
    dumping.query();
    for (int i = 0; ok && i < 3; ++i) {
      ok = testing::exchange(steady, 3000) && testing::exchange(second, 2000);
      both();
    }
    ok = ok && testing::closeFully(second);
    both();
    ok = ok && testing::exchange(steady, 1000) && testing::closeFully(steady);
    for (std::thread& server : servers) server.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ok && std::chrono::steady_clock::now() < deadline) {
      both();
      if (asking.totals() == dumping.totals()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    both();
    const auto a = asking.totals();
    const auto b = dumping.totals();
    std::ostringstream result;
    result << ok << ' ' << seenByName << ' ' << newSeen << ' ' << a.first << ' ' << a.second << ' '
           << b.first << ' ' << b.second << ' ' << asking.lookedUpQueries() << ' '
           << dumping.lookedUpQueries();
    return result.str();
  });
  ASSERT_TRUE(out.has_value());
  std::istringstream in(*out);
  int ok = 0;
  int seenByName = 0;
  int newSeen = 0;
  std::uint64_t askReceived = 0, askSent = 0, dumpReceived = 0, dumpSent = 0, lookedUp = 0,
                dumpLookedUp = 0;
  ASSERT_TRUE(in >> ok >> seenByName >> newSeen >> askReceived >> askSent >> dumpReceived >>
              dumpSent >> lookedUp >> dumpLookedUp)
      << *out;
  ASSERT_EQ(ok, 1) << "the flows failed";
  EXPECT_EQ(seenByName, 1) << "a query by name missed the steady flow's bytes";
  EXPECT_EQ(newSeen, 1) << "the connection opened meanwhile was not counted at the next query";
  EXPECT_GT(dumpReceived, 45000u) << "the flows' bytes were counted";
  EXPECT_EQ(askReceived, dumpReceived);
  EXPECT_EQ(askSent, dumpSent);
  EXPECT_GT(lookedUp, 0u);
  EXPECT_EQ(dumpLookedUp, 0u);
}

}  // namespace
}  // namespace melvar::host
