// The quiet-link skip against this machine's kernel: a manager that skips its dump while the link
// dumps show nothing moved must end with exactly the totals of one that dumps on every query,
// through a flow that keeps sending, quiet periods, and a flow that closes in one of them.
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

// A manager with its own queue and collector, asked as the meter asks.
class Meter {
 public:
  explicit Meter(const LinkActivity* activity) {
    manager_ = std::make_shared<LinuxStatsManager>(queue_, SockDiagSocket::open(), activity);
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

}  // namespace
}  // namespace melvar::host
