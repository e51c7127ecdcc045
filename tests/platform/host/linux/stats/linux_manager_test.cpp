// The Linux statistics service's flow bookkeeping, fed scripted dumps and destroy notices, with
// the collector as its delegate.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/linux/stats/linux_stats_manager.h"
#include "platform/sockets/socket_collector.h"

namespace melvar::host {
namespace {

FlowReport flow(std::uint64_t cookie, std::uint64_t received, std::uint64_t acked,
                bool loopback = false) {
  FlowReport f;
  f.cookie = cookie;
  f.family = AF_INET;
  f.state = TCP_ESTABLISHED;
  f.loopback = loopback;
  f.hasCounts = true;
  f.bytesReceived = received;
  f.bytesAcked = acked;
  return f;
}

// What the kernel says during one query: notices first, then the dump.
struct Round {
  std::vector<FlowReport> destroyed;
  std::vector<FlowReport> dump;
  DumpOutcome outcome{0, true};
  bool noticesLost = false;  // the kernel dropped some before they were read
  bool slow = false;         // the dump takes as long as one of a hundred thousand sockets
};

class ScriptedFeed final : public TcpFlowFeed {
 public:
  explicit ScriptedFeed(bool subscribed) : subscribed_(subscribed) {}
  bool destroySubscribed() const override { return subscribed_; }
  DumpOutcome dumpTcp(std::uint32_t states, const FlowCallback& onFlow) override {
    if (states == 0) return {0, true};  // the probe of addAllTCP:
    statesAsked = states;
    ++dumps;
    const Round round = rounds.front();
    rounds.pop_front();
    if (round.slow) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& f : round.dump) onFlow(f);
    return round.outcome;
  }
  bool drainDestroyed(const FlowCallback& onFlow) override {
    if (!subscribed_) return false;
    for (const auto& f : rounds.front().destroyed) onFlow(f);
    return !rounds.front().noticesLost;
  }

  std::deque<Round> rounds;
  std::uint32_t statesAsked = 0;
  int dumps = 0;

 private:
  bool subscribed_;
};

class Harness {
 public:
  explicit Harness(bool subscribed, const LinkActivity* activity = nullptr,
                   LinuxStatsManager::Clock clock = std::chrono::steady_clock::now)
      : Harness(std::make_unique<ScriptedFeed>(subscribed), activity, std::move(clock)) {}
  Harness(std::unique_ptr<TcpFlowFeed> feed, const LinkActivity* activity,
          LinuxStatsManager::Clock clock) {
    feed_ = dynamic_cast<ScriptedFeed*>(feed.get());
    manager_ =
        std::make_shared<LinuxStatsManager>(queue_, std::move(feed), activity, std::move(clock));
    queue_.sync([&] {
      manager_->setDelegate(&collector_);
      tcpAdded_ = manager_->addAllTCP() && manager_->addAllUDP();
    });
  }
  ~Harness() {
    queue_.sync([&] {
      manager_->invalidate();
      manager_.reset();
    });
  }
  bool tcpAdded() const { return tcpAdded_; }

  // A round for the next dump that finds one, after those already scripted.
  void scriptRound(const Round& round) { feed_->rounds.push_back(round); }
  std::size_t roundsLeft() const { return feed_->rounds.size(); }

  // One query, answered before this returns; true when its completion ran.
  bool query(const Round& round) {
    const std::size_t before = feed_->rounds.size();
    feed_->rounds.push_back(round);
    bool completed = false;
    queue_.sync([&] {
      manager_->queryAllCounts([&] { completed = true; });
      answeredWithinRequest_ = completed;
    });
    queue_.sync([] {});  // an answer that needs a dump runs after the request that asked for it
    // A query answered without a dump leaves its round (its notices were read).
    if (feed_->rounds.size() > before) feed_->rounds.pop_front();
    return completed;
  }
  // One query of a feed that is not scripted round by round.
  void ask() {
    queue_.sync([&] { manager_->queryAllCounts(nullptr); });
    queue_.sync([] {});
  }
  std::pair<std::uint64_t, std::uint64_t> totals() {
    std::pair<std::uint64_t, std::uint64_t> t;
    queue_.sync([&] { t = {collector_.received(), collector_.sent()}; });
    return t;
  }
  SerialQueue& queue() { return queue_; }
  LinuxStatsManager& manager() { return *manager_; }
  // Whether the last query was answered before its request returned (no hop of the queue).
  bool answeredWithinRequest() const { return answeredWithinRequest_; }
  std::uint32_t statesAsked() const { return feed_->statesAsked; }
  int dumps() const { return feed_->dumps; }

 private:
  SerialQueue queue_{"test.statistics"};
  platform::MelvarSocketCollector collector_;
  ScriptedFeed* feed_ = nullptr;
  std::shared_ptr<LinuxStatsManager> manager_;
  bool tcpAdded_ = false;
  bool answeredWithinRequest_ = false;
};

struct BookkeepingCase {
  const char* name;
  bool subscribed;
  std::vector<Round> rounds;
  std::uint64_t received;
  std::uint64_t sent;
};
void PrintTo(const BookkeepingCase& c, std::ostream* os) {
  *os << c.name;
}

class LinuxManagerTest : public ::testing::TestWithParam<BookkeepingCase> {};

TEST_P(LinuxManagerTest, Totals) {
  Harness h(GetParam().subscribed);
  ASSERT_TRUE(h.tcpAdded());
  for (const Round& round : GetParam().rounds) ASSERT_TRUE(h.query(round));
  EXPECT_EQ(h.totals(), std::make_pair(GetParam().received, GetParam().sent));
}

const DumpOutcome kIncomplete{0, false};
const DumpOutcome kFailed{EBUSY, false};

const BookkeepingCase kCases[] = {
    {"OpenAtTheFirstQueryCountsFromThen",
     true,
     {{{}, {flow(1, 100, 10)}}, {{}, {flow(1, 250, 40)}}},
     150,
     30},
    {"NewAfterTheFirstQueryCountsFromZero", true, {{}, {{}, {flow(2, 100, 10)}}}, 100, 10},
    {"MissingOnceThenTheNoticeBringsTheFinalCounts",
     true,
     {{}, {{}, {flow(2, 100, 10)}}, {}, {{flow(2, 300, 20)}, {}}},
     300,
     20},
    {"MissingTwiceIsDroppedAndALateNoticeBringsTheFinalCounts",
     true,
     {{}, {{}, {flow(2, 100, 10)}}, {}, {}, {{flow(2, 300, 20)}, {}}},
     300,
     20},
    // As the kernel reports a closing pair: the last dump saw one end after its FIN was acked
    // (FIN_WAIT2) and the other after it received it (CLOSE_WAIT); the notices count both FINs
    // each way. A meter that dropped the pair before the notices came ends where one that kept it
    // does.
    {"AClosedPairEndsWithItsNoticesCountsHoweverLateTheyCome",
     true,
     {{},
      {{}, {flow(2, 500, 801), flow(3, 801, 500)}},
      {},
      {},
      {{flow(2, 501, 801), flow(3, 801, 501)}, {}}},
     1302,
     1302},
    {"AClosedPairEndsWithItsNoticesCountsWhenKept",
     true,
     {{},
      {{}, {flow(2, 500, 801), flow(3, 801, 500)}},
      {{flow(2, 501, 801), flow(3, 801, 501)}, {}}},
     1302,
     1302},
    // The kernel sends notices from a work queue: on a busy machine, or with queries close
    // together, one can come dumps after its flow was dropped. It still brings only what the
    // flow carried since its last dump, not the whole flow again.
    {"ANoticeSeveralDumpsLateBringsTheFinalCountsOnly",
     true,
     {{}, {{}, {flow(2, 100, 10)}}, {}, {}, {}, {}, {{flow(2, 300, 20)}, {}}},
     300,
     20},
    {"ALateNoticeTwiceAddsItsBytesOnce",
     true,
     {{}, {{}, {flow(2, 100, 10)}}, {}, {}, {{flow(2, 300, 20), flow(2, 300, 20)}, {}}},
     300,
     20},
    {"ALateNoticeBelowTheLastDumpTakesNothingBack",
     true,
     {{}, {{}, {flow(2, 100, 10)}}, {}, {}, {{flow(2, 0, 0)}, {}}},
     100,
     10},
    {"MissingTwiceThenDumpedAgainGoesOnFromItsLastCounts",
     true,
     {{}, {{}, {flow(2, 100, 10)}}, {}, {}, {{}, {flow(2, 150, 10)}}},
     150,
     10},
    {"MissingOnceIsKeptWhileNoticesCanCome",
     true,
     {{}, {{}, {flow(2, 100, 10)}}, {}, {{}, {flow(2, 150, 10)}}},
     150,
     10},
    {"WithoutNoticesAMissingFlowIsDroppedAtOnce",  // so its return counts as a new flow
     false,
     {{}, {{}, {flow(2, 100, 10)}}, {}, {{}, {flow(2, 150, 10)}}},
     250,
     20},
    // The kernel resumes a dump by position within a bucket of its table: a socket that moved
    // meanwhile can be described twice, beside one that was not described at all.
    {"AFlowTwiceInOneDumpHidesNoMissingOne",
     false,
     {{},
      {{}, {flow(2, 100, 10), flow(3, 100, 10)}},
      {{}, {flow(2, 100, 10), flow(2, 100, 10)}},
      {{}, {flow(2, 100, 10), flow(3, 150, 10)}}},
     350,
     30},
    {"IncompleteDumpDropsNothing",
     false,
     {{}, {{}, {flow(2, 100, 10)}}, {{}, {}, kIncomplete}, {{}, {flow(2, 150, 10)}}},
     150,
     10},
    {"FailedDumpDropsNothing",
     false,
     {{}, {{}, {flow(2, 100, 10)}}, {{}, {}, kFailed}, {{}, {flow(2, 150, 10)}}},
     150,
     10},
    {"NoticeOfAFlowNeverDumpedCountsItAll", true, {{}, {{flow(3, 500, 50)}, {}}}, 500, 50},
    {"NoticeBeforeTheFirstQueryIsIgnored", true, {{{flow(3, 500, 50)}, {}}, {}}, 0, 0},
    {"FirstQueryIsTheFirstCompleteDump",
     true,
     {{{}, {}, kFailed}, {{}, {flow(1, 100, 10)}}, {{}, {flow(1, 130, 15)}}},
     30,
     5},
    {"LoopbackFlowsAddNothing",
     true,
     {{}, {{}, {flow(4, 100, 100, true)}}, {{flow(5, 70, 70, true)}, {flow(4, 900, 900, true)}}},
     0,
     0},
};
INSTANTIATE_TEST_SUITE_P(Flows, LinuxManagerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A socket leaves the kernel's table when its connection ends (both FINs, or a reset), while its
// program may keep it open: its notice comes when the program closes it, minutes later perhaps.
// It brings what the flow carried since its last dump, not the whole flow again. Only once the
// kernel has lost notices may such a flow be forgotten, its own notice perhaps among them (or
// after an hour).
TEST(LinuxManagerDumpTest, ANoticeLongAfterItsFlowLeftTheTableBringsOnlyWhatIsNew) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Harness h(true, nullptr, [&] { return now; });
  auto awaiting = [&] {
    std::size_t n = 0;
    h.queue().sync([&] { n = h.manager().flowsAwaitingNotice(); });
    return n;
  };
  ASSERT_TRUE(h.query({}));
  ASSERT_TRUE(h.query({{}, {flow(2, 100, 10), flow(3, 40, 4)}}));
  ASSERT_TRUE(h.query({}));
  ASSERT_TRUE(h.query({}));  // both dropped, their notices awaited
  EXPECT_EQ(awaiting(), 2u);
  for (int i = 0; i < 5; ++i) {
    now += std::chrono::minutes(1);
    ASSERT_TRUE(h.query({}));
  }
  EXPECT_EQ(awaiting(), 2u) << "forgotten while their notices can still come";
  ASSERT_TRUE(h.query({{flow(2, 300, 20)}, {}}));
  EXPECT_EQ(h.totals(), std::make_pair(std::uint64_t{340}, std::uint64_t{24}));
  // The notices came or were lost: what is remembered for them is let go.
  Round lossy;
  lossy.noticesLost = true;
  ASSERT_TRUE(h.query(lossy));
  now += std::chrono::minutes(1);
  ASSERT_TRUE(h.query({}));
  EXPECT_EQ(awaiting(), 0u);
  // A socket the kernel made itself closes without a notice: it is not remembered for ever.
  ASSERT_TRUE(h.query({{}, {flow(4, 70, 7)}}));
  ASSERT_TRUE(h.query({}));
  ASSERT_TRUE(h.query({}));
  EXPECT_EQ(awaiting(), 1u);
  now += std::chrono::minutes(61);
  ASSERT_TRUE(h.query({}));
  EXPECT_EQ(awaiting(), 0u);
}

// While no interface counter moves, no TCP count can: the dump is skipped, and nothing it would
// have brought is lost, neither a flow that closed meanwhile nor bytes that moved one counter.
TEST(LinuxManagerDumpTest, QuietLinksSkipTheDumpAndLoseNoBytes) {
  LinkActivity links;
  const std::uint32_t twoLinks[] = {1, 2};
  const std::uint32_t otherLinks[] = {1, 3};
  auto linkDump = [&](std::uint64_t sum, const std::uint32_t* indexes = nullptr) {
    links.noteDump(sum, indexes != nullptr ? indexes : twoLinks, 2);
  };
  Harness h(true, &links);
  struct Step {
    const char* what;
    std::uint64_t linkSum;  // 0: no link dump before the query
    const std::uint32_t* indexes;
    Round round;
    bool dumped;
    std::uint64_t received, sent;  // totals afterwards
  };
  const Step steps[] = {
      {"first query: the base",
       100,
       nullptr,
       {{}, {flow(1, 1000, 100), flow(2, 500, 50)}},
       true,
       0,
       0},
      {"quiet, but flow 2 closed", 100, nullptr, {{flow(2, 800, 80)}, {}}, false, 300, 30},
      {"one counter moved: flow 1's bytes",
       160,
       nullptr,
       {{}, {flow(1, 1600, 160)}},
       true,
       900,
       90},
      {"quiet again", 160, nullptr, {{}, {}}, false, 900, 90},
      {"no link dump since the last dump", 0, nullptr, {{}, {flow(1, 1700, 170)}}, true, 1000, 100},
      {"quiet after that", 160, nullptr, {{}, {}}, false, 1000, 100},
      {"same sum, another link", 160, otherLinks, {{}, {flow(1, 1750, 175)}}, true, 1050, 105},
      {"born and gone while quiet", 160, otherLinks, {{flow(9, 40, 4)}, {}}, false, 1090, 109},
  };
  for (const Step& step : steps) {
    if (step.linkSum != 0) linkDump(step.linkSum, step.indexes);
    const int before = h.dumps();
    ASSERT_TRUE(h.query(step.round)) << step.what;
    EXPECT_EQ(h.dumps() - before, step.dumped ? 1 : 0) << step.what;
    // A skipped dump needs no later turn of the queue: a quiet refresh wakes no other thread.
    // So does a quick one; the first dump's cost is not known yet.
    EXPECT_EQ(h.answeredWithinRequest(), &step != &steps[0]) << step.what;
    EXPECT_EQ(h.totals(), std::make_pair(step.received, step.sent)) << step.what;
  }
}

// A dump that took long, or described thousands of sockets, runs on the queue's worker, so that
// the thread that asked is not held for it; once dumps are small again they are made within the
// request.
TEST(LinuxManagerDumpTest, OnlyQuickDumpsAreMadeWithinTheRequest) {
  Harness h(true);
  struct Step {
    const char* what;
    bool slow;
    int others;  // flows besides flow 1
    bool withinRequest;
  };
  const Step steps[] = {
      {"the first: its cost is not known", false, 0, false},
      {"after a quick one", true, 0, true},
      {"after a slow one", false, 5000, false},
      {"after one of many sockets", false, 0, false},
      {"quick again", false, 0, true},
  };
  std::uint64_t acked = 0;
  for (const Step& step : steps) {
    acked += 10;
    Round round{{}, {flow(1, 0, acked)}};
    for (int i = 0; i < step.others; ++i) round.dump.push_back(flow(100 + i, 0, 0));
    round.slow = step.slow;
    ASSERT_TRUE(h.query(round)) << step.what;
    EXPECT_EQ(h.answeredWithinRequest(), step.withinRequest) << step.what;
  }
  EXPECT_EQ(h.totals(), std::make_pair(std::uint64_t{0}, acked - 10));
}

// A connection still in its handshake is asked for too, so that it is known once it carries
// bytes; listeners and TIME_WAIT never carry any.
TEST(LinuxManagerDumpTest, AsksForStatesThatCarryBytesAndHandshakes) {
  Harness h(true);
  ASSERT_TRUE(h.query({}));
  const std::uint32_t states = h.statesAsked();
  EXPECT_TRUE(states & (1u << TCP_ESTABLISHED));
  EXPECT_TRUE(states & (1u << TCP_CLOSE_WAIT));
  EXPECT_TRUE(states & (1u << TCP_FIN_WAIT2));
  EXPECT_TRUE(states & (1u << TCP_SYN_SENT));
  EXPECT_TRUE(states & (1u << TCP_SYN_RECV));
  EXPECT_FALSE(states & (1u << TCP_LISTEN));
  EXPECT_FALSE(states & (1u << TCP_TIME_WAIT));
}

// A query whose answer is no longer wanted skips the dump (and the destroy notices, which stay
// queued for the next query) but still completes.
TEST(LinuxManagerDumpTest, UnwantedQueryCompletesWithoutDumping) {
  Harness h(true);
  ASSERT_TRUE(h.query({{}, {flow(1, 100, 10)}}));
  h.scriptRound({{flow(1, 400, 40)}, {}});
  bool completed = false;
  int asked = 0;
  h.queue().sync([&] {
    h.manager().queryAllCountsIfWanted([&] { completed = true; },
                                       [&] {
                                         ++asked;
                                         return false;
                                       });
  });
  h.queue().sync([] {});
  EXPECT_TRUE(completed);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(h.roundsLeft(), 1u) << "the unwanted query dumped";
  EXPECT_EQ(h.totals(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));

  // The next wanted query takes the round, so nothing is lost.
  bool again = false;
  h.queue().sync([&] { h.manager().queryAllCounts([&] { again = true; }); });
  h.queue().sync([] {});
  EXPECT_TRUE(again);
  EXPECT_EQ(h.roundsLeft(), 0u);
  EXPECT_EQ(h.totals(), std::make_pair(std::uint64_t{300}, std::uint64_t{30}));
}

TEST(LinuxManagerDumpTest, InvalidatedManagerAnswersNothing) {
  Harness h(true);
  bool completed = false;
  h.queue().sync([&] {
    h.manager().queryAllCounts([&] { completed = true; });
    h.manager().invalidate();
  });
  h.queue().sync([] {});
  EXPECT_FALSE(completed);
}

// Notices the kernel dropped cannot be had back, but they are not lost silently: each overflow
// seen is counted, and what was read around it still counts.
TEST(LinuxManagerDumpTest, DroppedNoticesAreCounted) {
  Harness h(true);
  ASSERT_TRUE(h.query({{}, {flow(1, 100, 10)}}));
  Round lossy{{flow(1, 400, 40)}, {}};
  lossy.noticesLost = true;
  ASSERT_TRUE(h.query(lossy));
  ASSERT_TRUE(h.query({{}, {}}));
  std::uint64_t lost = 0;
  h.queue().sync([&] { lost = h.manager().lostNotices(); });
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(h.totals(), std::make_pair(std::uint64_t{300}, std::uint64_t{30}));
}

// The kernel as the manager sees it: sockets in a table, the namespace's count of connections
// opened, the notices of sockets destroyed. A dump takes 2 ms of the test's clock (the walk of the
// kernel's table), asking for one socket by name 10 µs.
class ModelKernel final : public TcpFlowFeed {
 public:
  ModelKernel(std::chrono::steady_clock::time_point& now, bool subscribed)
      : now_(now), subscribed_(subscribed) {}
  bool destroySubscribed() const override { return subscribed_; }
  DumpOutcome dumpTcp(std::uint32_t states, const FlowCallback& onFlow) override {
    if (states == 0) return {0, true};
    ++dumps;
    now_ += std::chrono::milliseconds(2);
    for (const auto& entry : table) onFlow(entry.second);
    return {0, true};
  }
  LookupOutcome lookUpTcp(std::span<const FlowKey> keys, const FlowCallback& onFlow) override {
    ++lookups;
    now_ += std::chrono::microseconds(10) * static_cast<long>(keys.size());
    if (refuse) return {0, true, false};
    for (const FlowKey& key : keys) {
      std::uint64_t cookie = 0;
      std::memcpy(&cookie, key.socketId.data() + kCookieAt, sizeof cookie);
      if (const auto found = table.find(cookie); found != table.end()) onFlow(found->second);
    }
    return {0, false, true};
  }
  bool drainDestroyed(const FlowCallback& onFlow) override {
    if (!subscribed_) return false;
    for (const FlowReport& f : notices) onFlow(f);
    notices.clear();
    return true;
  }
  std::optional<std::uint64_t> tcpOpens() override {
    return opensReadable ? std::optional(opens) : std::nullopt;
  }

  // A connection made and counted; `counted` false for one that joins the table unseen.
  void open(std::uint64_t cookie, bool counted = true) {
    if (counted) ++opens;
    FlowReport& f = table[cookie] = flow(cookie, 0, 0);
    std::memcpy(f.socketId.data() + kCookieAt, &cookie, sizeof cookie);
  }
  void carry(std::uint64_t cookie, std::uint64_t received, std::uint64_t sent) {
    table.at(cookie).bytesReceived += received;
    table.at(cookie).bytesAcked += sent;
  }
  // The connection ends: the socket leaves the table, its notice comes now or later.
  void end(std::uint64_t cookie, bool noticeNow) {
    if (noticeNow) notices.push_back(table.at(cookie));
    ended[cookie] = table.at(cookie);
    table.erase(cookie);
  }
  void notice(std::uint64_t cookie, std::uint64_t received, std::uint64_t sent) {
    FlowReport f = ended.at(cookie);
    f.bytesReceived += received;
    f.bytesAcked += sent;
    notices.push_back(f);
  }

  std::map<std::uint64_t, FlowReport> table;
  std::map<std::uint64_t, FlowReport> ended;
  std::vector<FlowReport> notices;
  std::uint64_t opens = 0;
  bool opensReadable = true;
  bool refuse = false;
  int dumps = 0;
  int lookups = 0;

 private:
  static constexpr std::size_t kCookieAt = 40;  // after the ports, addresses and interface
  std::chrono::steady_clock::time_point& now_;
  bool subscribed_;
};

struct ModelHarness {
  explicit ModelHarness(bool subscribed = true) {
    auto feed = std::make_unique<ModelKernel>(now, subscribed);
    kernel = feed.get();
    harness = std::make_unique<Harness>(std::move(feed), nullptr, [this] { return now; });
  }
  // One query; what it asked of the kernel.
  std::pair<int, int> ask() {
    const int dumps = kernel->dumps;
    const int lookups = kernel->lookups;
    harness->ask();
    return {kernel->dumps - dumps, kernel->lookups - lookups};
  }
  std::chrono::steady_clock::time_point now =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ModelKernel* kernel = nullptr;
  std::unique_ptr<Harness> harness;
};

// Without a new connection no socket can join the table, so the flows known are asked for by
// name, at a fraction of the dump's cost; the totals are those dumps would give.
TEST(LinuxManagerLookupTest, KnownFlowsAreAskedForByNameWhileNoConnectionIsOpened) {
  ModelHarness m;
  ModelKernel& k = *m.kernel;
  struct Step {
    const char* what;
    std::function<void()> change;
    std::pair<int, int> asked;  // dumps, lookups
    std::uint64_t received, sent;
  };
  const Step steps[] = {
      {"the first query: the base", [&] { k.open(1), k.carry(1, 100, 10); }, {1, 0}, 0, 0},
      {"a second dump at the same count", [&] { k.carry(1, 20, 2); }, {1, 0}, 20, 2},
      {"by name", [&] { k.carry(1, 50, 5); }, {0, 1}, 70, 7},
      {"a new connection: dump", [&] { k.open(2), k.carry(2, 30, 3); }, {1, 0}, 100, 10},
      {"and a second one", [&] { k.carry(1, 10, 1); }, {1, 0}, 110, 11},
      {"by name again", [&] { k.carry(2, 20, 2); }, {0, 1}, 130, 13},
      {"flow 2 closed, its notice came",
       [&] { k.carry(2, 5, 0), k.end(2, true); },
       {0, 1},
       135,
       13},
      {"flow 1 ended, its notice waits: not found, so dumped",
       [&] { k.carry(1, 4, 4), k.end(1, false); },
       {1, 1},
       135,
       13},
      {"still awaited: dropped by a dump", [] {}, {1, 1}, 135, 13},
      {"its notice: only what is new", [&] { k.notice(1, 4, 4); }, {0, 0}, 143, 21},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(m.ask(), step.asked) << step.what;
    EXPECT_EQ(m.harness->totals(), std::make_pair(step.received, step.sent)) << step.what;
  }
}

// Where asking by name could miss a flow, or would cost more, the dump stays.
TEST(LinuxManagerLookupTest, TheDumpStaysWhereAskingByNameWouldNotDo) {
  struct Case {
    const char* name;
    bool subscribed;
    std::function<void(ModelHarness&)> change;  // before the third query
    std::pair<int, int> third;
    std::pair<int, int> fourth;
  };
  const Case cases[] = {
      {"without notices, a flow gone would be missed", false, [](ModelHarness&) {}, {1, 0}, {1, 0}},
      {"the count of connections cannot be read",
       true,
       [](ModelHarness& m) { m.kernel->opensReadable = false; },
       {1, 0},
       {1, 0}},
      {"the kernel refuses requests by name: not asked again",
       true,
       [](ModelHarness& m) { m.kernel->refuse = true; },
       {1, 1},
       {1, 0}},
      {"more flows than asking for them costs less than the dump",
       true,
       [](ModelHarness& m) {
         for (std::uint64_t c = 100; c < 600; ++c) m.kernel->open(c);
         m.ask();
         m.ask();
       },
       {1, 0},
       {1, 0}},
      {"five minutes since the last dump",
       true,
       [](ModelHarness& m) { m.now += std::chrono::minutes(5); },
       {1, 0},
       {0, 1}},
  };
  for (const Case& c : cases) {
    ModelHarness m(c.subscribed);
    m.kernel->open(1);
    m.ask();
    m.ask();
    c.change(m);
    m.kernel->carry(1, 10, 1);
    EXPECT_EQ(m.ask(), c.third) << c.name;
    m.kernel->carry(1, 10, 1);
    EXPECT_EQ(m.ask(), c.fourth) << c.name;
    EXPECT_EQ(m.harness->totals(), std::make_pair(std::uint64_t{20}, std::uint64_t{2})) << c.name;
  }
}

// A socket that joins the table without the namespace counting a connection (one restored from a
// checkpoint, or one that raced a dump) is found by the dump made every five minutes, and all its
// bytes count.
TEST(LinuxManagerLookupTest, AFlowThatJoinedUncountedIsFoundByTheRegularDump) {
  ModelHarness m;
  m.kernel->open(1);
  m.ask();
  m.ask();
  m.kernel->open(7, false);
  m.kernel->carry(7, 300, 30);
  for (int i = 0; i < 3; ++i) {
    m.now += std::chrono::minutes(1);
    EXPECT_EQ(m.ask(), std::make_pair(0, 1));
  }
  m.now += std::chrono::minutes(2);
  EXPECT_EQ(m.ask(), std::make_pair(1, 0));
  EXPECT_EQ(m.harness->totals(), std::make_pair(std::uint64_t{300}, std::uint64_t{30}));
}

}  // namespace
}  // namespace melvar::host
