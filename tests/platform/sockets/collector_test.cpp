// melvar_socket_counters / melvar_socket_stop against a scripted statistics service.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "platform/sockets/socket_stats.h"
#include "tests/support/fake_stats_service.h"

namespace melvar::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr unsigned long long kUntouched = 0xfeedULL;

class SocketStatsTest : public ::testing::Test {
 protected:
  // Readings followed by readings, as in the running application; a case that stands for a
  // one-shot reading or a quit says so.
  explicit SocketStatsTest(FakeServiceScript script = {}) : runtime(std::move(script)) {
    platform::setSocketStopMayFollow(platform::SocketStop::NotSoon);
  }
  ~SocketStatsTest() override { platform::setSocketStopMayFollow(platform::SocketStop::Ends); }

  // Calls melvar_socket_counters' logic; outputs start at kUntouched.
  int call() {
    received = kUntouched;
    sent = kUntouched;
    return stats.counters(&received, &sent);
  }
  // Runs a piece of the service's script on the statistics queue, as the service delivers.
  void onQueue(const std::function<void(FakeManager&)>& step) {
    stats.queue().sync([&] { step(*runtime.managers.back()); });
  }
  std::size_t count(const std::string& name) const {
    return static_cast<std::size_t>(std::count(runtime.log.begin(), runtime.log.end(), name));
  }

  FakeRuntime runtime;
  platform::SocketStats stats{runtime};
  unsigned long long received = 0;
  unsigned long long sent = 0;
};

TEST_F(SocketStatsTest, FirstCallSetsUpInOrderAndSendsOneQuery) {
  ASSERT_EQ(call(), 0);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(sent, 0u);
  EXPECT_THAT(
      runtime.log,
      ElementsAre(
          "load /System/Library/PrivateFrameworks/NetworkStatistics.framework/"
          "NetworkStatistics",
          "class NWStatisticsManager",
          "instancesRespondToSelector:initWithQueue:", "instancesRespondToSelector:setDelegate:",
          "instancesRespondToSelector:addAllTCP:", "instancesRespondToSelector:addAllUDP:",
          "instancesRespondToSelector:queryAllCounts:", "instancesRespondToSelector:invalidate",
          "initWithQueue:", "setDelegate:", "addAllTCP:", "addAllUDP:", "queryAllCounts:"));
  EXPECT_EQ(runtime.loadFlags, RTLD_LAZY | RTLD_LOCAL);
  EXPECT_THAT(runtime.queueLabels, ElementsAre("local.vostrel.statistics"));
  EXPECT_EQ(stats.queue().label(), "local.vostrel.statistics");

  // The completion never comes: no second query, and the totals as they stand.
  onQueue([](FakeManager& m) {
    m.addSource(7);
    m.reportCounts(7, 100, 10);
    m.reportCounts(7, 350, 40);
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(call(), 0);
    EXPECT_EQ(received, 250u);
    EXPECT_EQ(sent, 30u);
  }
  EXPECT_EQ(count("queryAllCounts:"), 1u);
  EXPECT_EQ(runtime.managers.size(), 1u);

  onQueue([](FakeManager& m) { m.runCompletion(0); });
  ASSERT_EQ(call(), 0);
  EXPECT_EQ(count("queryAllCounts:"), 2u);
}

// The service missing in some part: -1 every time, outputs untouched, nothing created, and every
// call looks again.
struct MissingCase {
  const char* name;
  FakeServiceScript script;
  std::size_t methodChecks;  // how far the method checks get before they stop
};
void PrintTo(const MissingCase& c, std::ostream* os) {
  *os << c.name;
}

class MissingServiceTest : public SocketStatsTest,
                           public ::testing::WithParamInterface<MissingCase> {
 protected:
  MissingServiceTest() : SocketStatsTest(GetParam().script) {}
};

TEST_P(MissingServiceTest, EveryCallFailsAndLooksAgain) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(received, kUntouched);
    EXPECT_EQ(sent, kUntouched);
    EXPECT_EQ(count("class NWStatisticsManager"), static_cast<std::size_t>(attempt));
  }
  const auto checks = std::count_if(runtime.log.begin(), runtime.log.end(), [](const auto& e) {
    return e.starts_with("instancesRespondToSelector:");
  });
  EXPECT_EQ(static_cast<std::size_t>(checks), 2 * GetParam().methodChecks);
  EXPECT_EQ(count("initWithQueue:"), 0u);
}

const MissingCase kMissing[] = {
    {"NoClass", {.classPresent = false}, 0},
    {"NoInitWithQueue", {.missingManagerMethod = "initWithQueue:"}, 1},
    {"NoSetDelegate", {.missingManagerMethod = "setDelegate:"}, 2},
    {"NoAddAllTCP", {.missingManagerMethod = "addAllTCP:"}, 3},
    {"NoAddAllUDP", {.missingManagerMethod = "addAllUDP:"}, 4},
    {"NoQueryAllCounts", {.missingManagerMethod = "queryAllCounts:"}, 5},
    {"NoInvalidate", {.missingManagerMethod = "invalidate"}, 6},
    {"NoFrameworkNorClass", {.frameworkLoads = false, .classPresent = false}, 0},
};
INSTANTIATE_TEST_SUITE_P(Service, MissingServiceTest, ::testing::ValuesIn(kMissing),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketStatsTest, FrameworkLoadIsRetriedUntilItSucceedsAndThenKept) {
  runtime.script.frameworkLoads = false;
  runtime.script.classPresent = false;
  EXPECT_EQ(call(), -1);
  EXPECT_EQ(call(), -1);
  runtime.script.frameworkLoads = true;
  runtime.script.classPresent = true;
  EXPECT_EQ(call(), 0);
  stats.stop();
  EXPECT_EQ(call(), 0);
  const auto loads = std::count_if(runtime.log.begin(), runtime.log.end(),
                                   [](const auto& e) { return e.starts_with("load "); });
  EXPECT_EQ(loads, 3);  // two failures, one success, none after it
}

TEST_F(SocketStatsTest, FailedLoadStillLetsTheClassLookupDecide) {
  runtime.script.frameworkLoads = false;
  EXPECT_EQ(call(), 0);
}

struct RefusalCase {
  const char* name;
  FakeServiceScript script;
  std::vector<std::string> setupTail;  // the calls after setDelegate:
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedFlowsTest : public SocketStatsTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  RefusedFlowsTest() : SocketStatsTest(GetParam().script) {}
};

// addAllTCP: or addAllUDP: answering NO breaks collection until a stop; the manager stays.
TEST_P(RefusedFlowsTest, BrokenUntilStop) {
  EXPECT_EQ(call(), -1);
  EXPECT_EQ(received, kUntouched);
  const auto setDelegate = std::find(runtime.log.begin(), runtime.log.end(), "setDelegate:");
  ASSERT_NE(setDelegate, runtime.log.end());
  EXPECT_EQ(std::vector<std::string>(setDelegate + 1, runtime.log.end()), GetParam().setupTail);

  runtime.log.clear();
  EXPECT_EQ(call(), -1);
  EXPECT_EQ(sent, kUntouched);
  EXPECT_THAT(runtime.log, IsEmpty());  // no new setup, no query

  runtime.script.tcpAnswer = runtime.script.udpAnswer = true;
  stats.stop();
  EXPECT_THAT(runtime.log, ElementsAre("invalidate"));
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(runtime.managers.size(), 2u);
}

const RefusalCase kRefusals[] = {
    {"TcpRefused", {.tcpAnswer = false}, {"addAllTCP:"}},
    {"UdpRefused", {.udpAnswer = false}, {"addAllTCP:", "addAllUDP:"}},
};
INSTANTIATE_TEST_SUITE_P(Service, RefusedFlowsTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketStatsTest, NullManagerFailsAndTheNextCallSetsUpAgain) {
  runtime.script.managerIsNull = true;
  EXPECT_EQ(call(), -1);
  EXPECT_EQ(received, kUntouched);
  runtime.script.managerIsNull = false;
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(count("initWithQueue:"), 2u);
}

TEST_F(SocketStatsTest, StopInvalidatesThenTotalsStartAgainFromZero) {
  ASSERT_EQ(call(), 0);
  onQueue([](FakeManager& m) {
    m.addSource(1);
    m.reportCounts(1, 10, 10);
    m.reportCounts(1, 60, 20);
  });
  ASSERT_EQ(call(), 0);
  EXPECT_EQ(received, 50u);
  stats.stop();
  EXPECT_EQ(runtime.log.back(), "invalidate");
  ASSERT_EQ(call(), 0);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(runtime.managers.size(), 2u);
}

TEST_F(SocketStatsTest, StopWhileIdleChangesNothing) {
  stats.stop();
  stats.stop();
  EXPECT_THAT(runtime.log, IsEmpty());
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(count("queryAllCounts:"), 1u);
}

TEST_F(SocketStatsTest, LateCompletionAfterStopLeavesTheNewQueryPending) {
  ASSERT_EQ(call(), 0);  // query of the first manager, still outstanding
  stats.stop();
  ASSERT_EQ(call(), 0);  // a new query on the second manager
  ASSERT_EQ(runtime.managers.size(), 2u);
  stats.queue().sync([&] { runtime.managers[0]->runCompletion(0); });
  ASSERT_EQ(call(), 0);
  EXPECT_EQ(runtime.managers[1]->completions(), 1u) << "the late completion cleared the flag";

  stats.queue().sync([&] { runtime.managers[1]->runCompletion(0); });
  ASSERT_EQ(call(), 0);
  EXPECT_EQ(runtime.managers[1]->completions(), 2u);
}

// Where a stop may follow at once (a one-shot reading), a collection being set up sends its
// first query as one whose answer the stop may find unwanted: the query learns so as soon as the
// stop is asked for, so that the service can skip the work; a query sent after it stays wanted.
TEST_F(SocketStatsTest, StopTellsTheOutstandingQueryItsAnswerIsNotWanted) {
  platform::setSocketStopMayFollow(platform::SocketStop::Ends);
  ASSERT_EQ(call(), 0);
  platform::setSocketStopMayFollow(platform::SocketStop::NotSoon);
  ASSERT_EQ(runtime.managers.size(), 1u);
  const auto& first = runtime.managers[0]->wanted(0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first());
  ASSERT_EQ(call(), 0);  // no second query while one is outstanding
  EXPECT_TRUE(first());

  platform::setSocketStopMayFollow(platform::SocketStop::Ends);
  stats.stop();
  EXPECT_FALSE(first());
  ASSERT_EQ(call(), 0);
  platform::setSocketStopMayFollow(platform::SocketStop::NotSoon);
  ASSERT_EQ(runtime.managers.size(), 2u);
  const auto& second = runtime.managers[1]->wanted(0);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second());
  EXPECT_FALSE(first());

  // Its completion still runs under the generation rule: it leaves the new query pending.
  stats.queue().sync([&] { runtime.managers[0]->runCompletion(0); });
  ASSERT_EQ(call(), 0);
  EXPECT_EQ(runtime.managers[1]->completions(), 1u);
}

TEST_F(SocketStatsTest, SnapshotLackingAMethodBreaksCollectionFromTheNextCall) {
  ASSERT_EQ(call(), 0);
  runtime.log.clear();
  onQueue([&](FakeManager& m) {
    m.addSource(3);
    m.reportCounts(3, 100, 100);
    m.reportSnapshot(
        3, std::make_shared<FakeSnapshot>(
               runtime.log, std::array<std::uint64_t, 6>{0, 0, 900, 900, 0, 0}, "txWiredBytes"));
  });
  // The checks stop at the first missing method, and no count is read after it.
  const std::vector<std::string> tail(runtime.log.end() - 4, runtime.log.end());
  EXPECT_THAT(tail,
              ElementsAre("respondsToSelector:rxWiFiBytes", "respondsToSelector:txWiFiBytes",
                          "respondsToSelector:rxWiredBytes", "respondsToSelector:txWiredBytes"));
  EXPECT_EQ(call(), -1);
  EXPECT_EQ(received, kUntouched);
  EXPECT_EQ(call(), -1);
  stats.stop();
  EXPECT_EQ(call(), 0);
}

// The six methods are asked for once per snapshot class, not at every report of every flow; a
// snapshot of another class is asked again.
TEST_F(SocketStatsTest, SnapshotMethodsAreCheckedOncePerClass) {
  ASSERT_EQ(call(), 0);
  runtime.log.clear();
  onQueue([&](FakeManager& m) {
    m.addSource(1);
    m.addSource(2);
    for (std::uint64_t n = 1; n <= 3; ++n) {
      m.reportCounts(1, 100 * n, 10 * n);
      m.reportCounts(2, 200 * n, 20 * n);
    }
  });
  EXPECT_EQ(std::count_if(runtime.log.begin(), runtime.log.end(),
                          [](const auto& e) { return e.starts_with("respondsToSelector:"); }),
            6);
  ASSERT_EQ(call(), 0);
  EXPECT_EQ(received, 600u);
  onQueue([&](FakeManager& m) {
    m.reportSnapshot(
        1, std::make_shared<FakeSnapshot>(
               runtime.log, std::array<std::uint64_t, 6>{0, 0, 900, 90, 0, 0}, "rxCellularBytes"));
  });
  EXPECT_EQ(call(), -1);
}

TEST_F(SocketStatsTest, NullSnapshotChangesNothing) {
  ASSERT_EQ(call(), 0);
  onQueue([](FakeManager& m) {
    m.addSource(4);
    m.reportCounts(4, 100, 100);
    m.reportSnapshot(4, nullptr);
    m.reportCounts(4, 150, 130);
  });
  ASSERT_EQ(call(), 0);
  EXPECT_EQ(received, 50u);
  EXPECT_EQ(sent, 30u);
}

// Per-flow accounting, one scripted life of the service per case.
struct Event {
  enum Kind { kAdd, kCounts, kRemove, kRemoveWithCounts, kSnapshot } kind;
  std::uint64_t id;
  std::array<std::uint64_t, 6> counts{};  // rx/tx Wi-Fi, wired, cellular; wired only for kCounts
};
struct FlowCase {
  const char* name;
  std::vector<Event> events;
  unsigned long long received;
  unsigned long long sent;
};
void PrintTo(const FlowCase& c, std::ostream* os) {
  *os << c.name;
}

Event counts(std::uint64_t id, std::uint64_t rx, std::uint64_t tx) {
  return {Event::kCounts, id, {0, 0, rx, tx, 0, 0}};
}

class FlowAccountingTest : public SocketStatsTest,
                           public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowAccountingTest, Totals) {
  ASSERT_EQ(call(), 0);
  onQueue([&](FakeManager& m) {
    for (const Event& e : GetParam().events) {
      const auto snapshot = std::make_shared<FakeSnapshot>(runtime.log, e.counts);
      switch (e.kind) {
        case Event::kAdd:
          m.addSource(e.id);
          break;
        case Event::kCounts:
          m.reportSnapshot(e.id, snapshot);
          break;
        case Event::kSnapshot:
          m.reportSnapshot(e.id, snapshot);
          break;
        case Event::kRemove:
          m.removeSource(e.id);
          break;
        case Event::kRemoveWithCounts:
          m.removeSource(e.id, snapshot);
          break;
      }
    }
  });
  ASSERT_EQ(call(), 0);
  EXPECT_EQ(received, GetParam().received);
  EXPECT_EQ(sent, GetParam().sent);
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const FlowCase kFlows[] = {
    {"FirstReportOnlySetsTheBase",
     {{Event::kAdd, 1}, counts(1, 1000, 70), counts(1, 1500, 90)},
     500,
     20},
    {"FallingCountResetsItsBaseAlone",
     {{Event::kAdd, 1},
      counts(1, 1000, 100),
      counts(1, 1500, 150),
      counts(1, 200, 170),
      counts(1, 260, 180)},
     560,
     80},
    {"RemoveTakesTheFinalCounts",
     {{Event::kAdd, 1},
      counts(1, 1000, 0),
      counts(1, 1500, 0),
      {Event::kRemoveWithCounts, 1, {0, 0, 1800, 5, 0, 0}}},
     800,
     5},
    {"RemoveBeforeAnyCountsAddsNothing",
     {{Event::kAdd, 1}, {Event::kRemoveWithCounts, 1, {0, 0, 1800, 900, 0, 0}}},
     0,
     0},
    {"RemovedFlowStartsAfreshIfItsIdentifierReturns",
     {{Event::kAdd, 1},
      counts(1, 10, 10),
      {Event::kRemove, 1},
      {Event::kAdd, 1},
      counts(1, 5000, 5000),
      counts(1, 5001, 5002)},
     1,
     2},
    {"FlowsAreKeptApart",
     {{Event::kAdd, 1},
      {Event::kAdd, 2},
      counts(1, 100, 0),
      counts(2, 1000, 0),
      counts(1, 150, 0),
      counts(2, 1100, 0)},
     150,
     0},
    {"SumsEveryInterfaceKind",
     {{Event::kAdd, 1},
      {Event::kSnapshot, 1, {1, 2, 3, 4, 5, 6}},
      {Event::kSnapshot, 1, {11, 102, 1003, 10004, 100005, 1000006}}},
     10 + 1000 + 100000,
     100 + 10000 + 1000000},
    {"FlowSumsWrap",
     {{Event::kAdd, 1},
      {Event::kSnapshot, 1, {kMax, 0, 1, 0, 0, 0}},  // received sums to 0
      {Event::kSnapshot, 1, {kMax, 0, 5, 0, 0, 0}}},
     4,
     0},
};
INSTANTIATE_TEST_SUITE_P(Flows, FlowAccountingTest, ::testing::ValuesIn(kFlows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketStatsTest, TotalsWrapModulo64Bits) {
  ASSERT_EQ(call(), 0);
  onQueue([](FakeManager& m) {
    m.addSource(1);
    m.addSource(2);
    m.reportCounts(1, 0, 0);
    m.reportCounts(2, 0, 0);
    m.reportCounts(1, kMax - 9, kMax);
    m.reportCounts(2, 20, 3);
  });
  ASSERT_EQ(call(), 0);
  EXPECT_EQ(received, 10u);
  EXPECT_EQ(sent, 2u);
}

}  // namespace
}  // namespace melvar::testing

namespace melvar::testing {
namespace {

// The totals stand for the moment the last query was answered: their age runs from there (or
// from the setup, before any answer), not from the call that asked for the query.
TEST(SocketStatsAgeTest, TotalsAgeFromTheLastAnswerOfTheService) {
  using namespace std::chrono_literals;
  FakeRuntime runtime{FakeServiceScript{}};
  std::chrono::steady_clock::time_point now{1000s};
  platform::SocketStats stats(runtime, [&] { return now; });
  platform::setSocketStopMayFollow(platform::SocketStop::NotSoon);
  unsigned long long received = 0, sent = 0, age = 0;
  auto ageAt = [&](std::chrono::seconds at) {
    now = std::chrono::steady_clock::time_point{at};
    EXPECT_EQ(stats.counters(&received, &sent, &age), 0);
    return std::chrono::nanoseconds(age);
  };
  EXPECT_EQ(ageAt(1000s), 0s);  // set up now: its zeros are fresh
  EXPECT_EQ(ageAt(1002s), 2s);  // no answer yet
  now = std::chrono::steady_clock::time_point{1003s};
  stats.queue().sync([&] { runtime.managers.back()->runCompletion(0); });
  EXPECT_EQ(ageAt(1025s), 22s);  // a long stall after the answer
  now = std::chrono::steady_clock::time_point{1025s + 100ms};
  stats.queue().sync([&] { runtime.managers.back()->runCompletion(1); });
  EXPECT_EQ(ageAt(1027s), 1900ms);
  platform::setSocketStopMayFollow(platform::SocketStop::Ends);
}

}  // namespace
}  // namespace melvar::testing

namespace melvar::testing {
namespace {

using namespace std::chrono_literals;
using platform::SocketStop;

// A service whose counts grow at every query: flow 1 reports 1000 + 100·i received and 100 + 10·i
// sent in its answer to query i (the first one sets the base).
void growingAnswer(FakeManager& m, std::size_t index) {
  if (index == 0) m.addSource(1);
  m.reportCounts(1, 1000 + 100 * index, 100 + 10 * index);
}

struct AnswerCase {
  const char* name;
  bool onWorker;  // the answer comes on the queue's worker after the request, not within it
};

class FreshReadingTest : public ::testing::TestWithParam<AnswerCase> {
 protected:
  FreshReadingTest()
      : runtime(FakeServiceScript{.answer = growingAnswer, .answerOnWorker = GetParam().onWorker}) {
    platform::setSocketStopMayFollow(SocketStop::NotSoon);
  }
  ~FreshReadingTest() override { platform::setSocketStopMayFollow(SocketStop::Ends); }
  std::pair<unsigned long long, unsigned long long> read() {
    unsigned long long received = 0, sent = 0;
    EXPECT_EQ(stats.counters(&received, &sent), 0);
    return {received, sent};
  }

  FakeRuntime runtime;
  // However late a loaded machine runs the worker, the reading waits for its answer: what is
  // judged is which answer it takes, not how soon the answer comes.
  platform::SocketStats stats{runtime, std::chrono::steady_clock::now, 60s};
};

// Each reading holds what the answer to its own query brought, not the one before it.
TEST_P(FreshReadingTest, EveryReadingHoldsTheAnswerToItsOwnQuery) {
  EXPECT_EQ(read(), std::make_pair(0ull, 0ull));
  EXPECT_EQ(read(), std::make_pair(100ull, 10ull));
  EXPECT_EQ(read(), std::make_pair(200ull, 20ull));
}

// The stop before the screens go dark keeps the flows' bases: the reading at the wake counts what
// moved meanwhile. Any other stop ends collection, and totals start again.
TEST_P(FreshReadingTest, AStopThatKeepsTheFlowsLosesNothingOfThePause) {
  read();
  EXPECT_EQ(read(), std::make_pair(100ull, 10ull));
  platform::setSocketStopMayFollow(SocketStop::KeepsFlows);
  EXPECT_EQ(read(), std::make_pair(200ull, 20ull));  // the last reading before the screens go dark
  stats.stop();
  EXPECT_EQ(std::count(runtime.log.begin(), runtime.log.end(), "invalidate"), 0);
  platform::setSocketStopMayFollow(SocketStop::NotSoon);
  EXPECT_EQ(read(), std::make_pair(300ull, 30ull));

  platform::setSocketStopMayFollow(SocketStop::Ends);
  EXPECT_EQ(read(), std::make_pair(400ull, 40ull));  // a final reading is fresh too
  stats.stop();
  EXPECT_EQ(runtime.log.back(), "invalidate");
  platform::setSocketStopMayFollow(SocketStop::NotSoon);
  EXPECT_EQ(read(), std::make_pair(0ull, 0ull));
}

INSTANTIATE_TEST_SUITE_P(Service, FreshReadingTest,
                         ::testing::Values(AnswerCase{"WithinTheRequest", false},
                                           AnswerCase{"OnTheWorker", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service that takes long to answer is asked ahead of the next reading, from the readings'
// rhythm: that reading then takes the answer that came just before it, with its age, and sends
// no query of its own; a final reading asks again all the same, for the bytes since.
TEST(AheadOfTheReadingTest, ASlowServiceIsAskedBeforeTheReadingIsDue) {
  std::atomic<std::int64_t> nowNs{std::chrono::nanoseconds(1000s).count()};
  auto advance = [&](std::chrono::nanoseconds by) { nowNs += by.count(); };
  FakeRuntime runtime(FakeServiceScript{.answer =
                                            [&](FakeManager& m, std::size_t index) {
                                              growingAnswer(m, index);
                                              advance(200ms);  // the answer takes this long
                                            },
                                        .answerOnWorker = true});
  platform::SocketStats stats(runtime, [&] {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nowNs.load()));
  });
  platform::setSocketStopMayFollow(SocketStop::NotSoon);
  unsigned long long received = 0, sent = 0, age = 0;
  auto queries = [&] {
    std::size_t n = 0;
    stats.queue().sync([&] {
      n = static_cast<std::size_t>(
          std::count(runtime.log.begin(), runtime.log.end(), "queryAllCounts:"));
    });
    return n;
  };
  // Each answer takes 200 ms by the collection's clock (the worker gives it at once).
  ASSERT_EQ(stats.counters(&received, &sent, &age), 0);
  advance(800ms);
  ASSERT_EQ(stats.counters(&received, &sent, &age), 0);
  ASSERT_EQ(queries(), 2u);
  // One second of rhythm: the next query goes out about 265 ms before the next reading is due.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (queries() < 3 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(queries(), 3u) << "nothing was asked ahead of the reading";
  stats.queue().sync([] {});  // its answer is in
  advance(100ms);
  ASSERT_EQ(stats.counters(&received, &sent, &age), 0);
  EXPECT_EQ(queries(), 3u);
  EXPECT_EQ(received, 200u);
  EXPECT_EQ(sent, 20u);
  EXPECT_EQ(std::chrono::nanoseconds(age), 100ms);

  platform::setSocketStopMayFollow(SocketStop::Ends);
  ASSERT_EQ(stats.counters(&received, &sent, &age), 0);
  EXPECT_EQ(queries(), 4u);
  EXPECT_EQ(received, 300u);
  platform::setSocketStopMayFollow(SocketStop::Ends);
}

}  // namespace
}  // namespace melvar::testing

namespace melvar::testing {
namespace {

using namespace std::chrono_literals;
using platform::SocketStop;

// A reading before a stop that is held back for its answer is served only by a query sent after
// it asked: one already on its way (sent for a reading off the rhythm) may predate bytes that
// moved up to the stop. Its answer is then the final reading's own, and that reading sends no
// query of its own.
TEST(HeldReadingTest, AReadingBeforeAStopIsServedOnlyByALaterQuery) {
  // Answer i may come once `released` reaches i; `started` counts the answers begun, which is
  // the queries sent (asking the queue instead would wait behind an answer held back).
  std::atomic<std::size_t> released{0}, started{0};
  FakeRuntime runtime(FakeServiceScript{.answer =
                                            [&](FakeManager& m, std::size_t index) {
                                              ++started;
                                              if (index == 0) m.addSource(1);
                                              m.reportCounts(1, 1000 * (index + 1), 0);
                                              while (released < index) {
                                                std::this_thread::sleep_for(1ms);
                                              }
                                              std::this_thread::sleep_for(20ms);  // a slow dump
                                            },
                                        .answerOnWorker = true});
  platform::SocketStats stats(runtime);
  platform::setSocketStopMayFollow(SocketStop::NotSoon);
  unsigned long long received = 0, sent = 0;
  ASSERT_EQ(stats.counters(&received, &sent), 0);  // the bases, from answer 0
  const auto limit = std::chrono::steady_clock::now() + 20s;
  auto until = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
  };
  std::atomic<int> offRhythm{0}, beforeStop{0};
  EXPECT_FALSE(stats.whenFresh([&] { ++offRhythm; }));  // query 1 goes out and waits
  until([&] { return started >= 2; });
  platform::setSocketStopMayFollow(SocketStop::Ends);
  EXPECT_FALSE(stats.whenFresh([&] { ++beforeStop; }));
  released = 1;
  until([&] { return offRhythm > 0; });
  EXPECT_EQ(offRhythm, 1);
  EXPECT_EQ(beforeStop, 0) << "served by a query sent before it asked";
  released = 2;
  until([&] { return beforeStop > 0; });
  EXPECT_EQ(beforeStop, 1);
  EXPECT_EQ(started, 3u);
  released = 100;  // a query the final reading might still send is answered, and counted
  ASSERT_EQ(stats.counters(&received, &sent), 0);
  EXPECT_EQ(received, 2000u);  // answer 2's
  stats.stop();
  EXPECT_EQ(started, 3u) << "the final reading asked again";
  platform::setSocketStopMayFollow(SocketStop::Ends);
}

}  // namespace
}  // namespace melvar::testing
