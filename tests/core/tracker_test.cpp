/*
 * Feeds hand-made counter lists to a tracker and checks the speeds it returns and the tallies it
 * keeps, then checks which counters are picked as tunnels. A first sample sets the base, since
 * growth is measured against the entry stored by the call before; later calls, usually after the
 * fixture's clock has moved, give the values compared. Dates follow the wall time and speeds the
 * monotonic time, both held in clock.at.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/core/core_fixture.h"

namespace melvar::core {
namespace {

using testing::CoreTest;

// In nanoseconds, the unit of monoNanos and of clock.advance.
constexpr std::int64_t kSecond = 1'000'000'000;

class TrackerTest : public CoreTest {
 protected:
  // Reads at the clock's present instant, so a test must move the clock before the call if time is
  // to pass between two samples.
  speeds sample(std::vector<counter> list, bool reset = false) {
    return subject.sample(clock.at, list, reset);
  }
  tracker subject;
};

TEST_F(TrackerTest, FirstSampleOnlySetsTheBase) {
  speeds first = sample({{"utun4", 17, 5000, 3000}});
  EXPECT_EQ(first.down, 0);
  EXPECT_EQ(first.up, 0);
  // The day is filled in at once, but the 5000 and 3000 bytes already on the counter are a
  // starting point, not traffic to tally.
  EXPECT_EQ(subject.usage, (usage{"2025-03-07", 0, 0, 0, 0}));
  ASSERT_EQ(subject.previous.count("utun4"), 1u);
  EXPECT_EQ(subject.previous["utun4"], (counter{"utun4", 17, 5000, 3000}));
}

TEST_F(TrackerTest, GrowthBecomesSpeedAndTallies) {
  struct Case {
    const char* what;
    counter second;
    bool reset;
    double down, up;
    std::uint64_t received, sent;
  };
  // The base is 5000 and 3000 and two seconds pass, so "plain" grows by 1000 and 500 bytes and
  // gives 500 and 250 per second. Each direction is judged alone: when received falls to 4000 it
  // adds nothing, while sent still counts its 500.
  const Case cases[] = {
      {"plain", {"utun4", 17, 6000, 3500}, false, 500, 250, 1000, 500},
      {"reset keeps bytes, drops speed", {"utun4", 17, 6000, 3500}, true, 0, 0, 1000, 500},
      {"re-created interface", {"utun4", 18, 6000, 3500}, false, 0, 0, 0, 0},
      {"received went down", {"utun4", 17, 4000, 3500}, false, 0, 250, 0, 500},
      {"other source", {"TCP/UDP", 1, 9000, 9000}, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tracker drops the stored entries and run tallies of the case before. The day and
    // total start at 100 and 1000 to show that growth is added to them, while the run tallies
    // start at zero.
    subject = tracker{};
    subject.usage = {"2025-03-07", 100, 100, 1000, 1000};
    sample({{"utun4", 17, 5000, 3000}});
    clock.advance(2 * kSecond);
    speeds s = sample({c.second}, c.reset);
    EXPECT_EQ(s.down, c.down);
    EXPECT_EQ(s.up, c.up);
    EXPECT_EQ(subject.usage.DayReceived, 100 + c.received);
    EXPECT_EQ(subject.usage.TotalReceived, 1000 + c.received);
    EXPECT_EQ(subject.runReceived, c.received);
    EXPECT_EQ(subject.usage.DaySent, 100 + c.sent);
    EXPECT_EQ(subject.usage.TotalSent, 1000 + c.sent);
    EXPECT_EQ(subject.runSent, c.sent);
    // the smaller or re-created value is the new base
    EXPECT_EQ(subject.previous.at(c.second.Name), c.second);
    // In the "other source" case utun4 is absent from the second list, so its entry must be gone
    // and only TCP/UDP remain.
    EXPECT_EQ(subject.previous.size(), 1u);
  }
}

// No time passes between the two samples, so there is nothing to divide by: the speed is zero, yet
// the bytes still count.
TEST_F(TrackerTest, SameInstantTalliesWithoutSpeed) {
  sample({{"en0", 4, 0, 0}});
  speeds s = sample({{"en0", 4, 10, 20}});
  EXPECT_EQ(s.down, 0);
  EXPECT_EQ(s.up, 0);
  EXPECT_EQ(subject.runReceived, 10u);
  EXPECT_EQ(subject.runSent, 20u);
}

TEST_F(TrackerTest, SpeedUsesMonotonicTimeOnly) {
  sample({{"en0", 4, 0, 0}});
  clock.at.monoNanos += 4 * kSecond;  // the wall clock jumps by a day meanwhile
  clock.at.wallSeconds += 86400;
  // 1000 bytes over 4 monotonic seconds give 250, then 300 bytes over 1.5 seconds give 200.
  // Dividing by the wall time would make the first speed almost zero.
  speeds s = sample({{"en0", 4, 1000, 0}});
  EXPECT_DOUBLE_EQ(s.down, 250);
  clock.at.monoNanos += 1'500'000'000;
  s = sample({{"en0", 4, 1300, 0}});
  EXPECT_DOUBLE_EQ(s.down, 200);
}

// A tally at the end of the range stays there: wrapping would make a huge total a small one.
TEST_F(TrackerTest, TalliesStopAtTheLargestCount) {
  subject.usage = {"2025-03-07", UINT64_MAX, UINT64_MAX - 5, UINT64_MAX - 1, 7};
  subject.runSent = UINT64_MAX - 2;
  sample({{"en0", 4, 0, 0}, {"utun4", 17, 0, 0}});
  // Two counters whose growth alone passes the end.
  sample({{"en0", 4, 3, UINT64_MAX}, {"utun4", 17, 0, 9}});
  // Each tally is capped by itself. Received grows by 3, which takes the total past the end from
  // one below it, while the run tally, starting at zero, simply becomes 3.
  EXPECT_EQ(subject.usage, (usage{"2025-03-07", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}));
  EXPECT_EQ(subject.runReceived, 3u);
  EXPECT_EQ(subject.runSent, UINT64_MAX);
}

TEST_F(TrackerTest, DuplicateNamesCompareWithTheStoredEntry) {
  sample({{"en0", 4, 100, 100}});
  sample({{"en0", 4, 150, 100}, {"en0", 4, 300, 100}});
  EXPECT_EQ(subject.runReceived, 250u);  // 50 + 200, both against 100
  // The last duplicate in the list becomes the base for the next sample.
  EXPECT_EQ(subject.previous.at("en0").Received, 300u);
}

TEST_F(TrackerTest, MissingCounterIsForgotten) {
  sample({{"en0", 4, 100, 100}, {"utun1", 9, 10, 10}});
  // Leaving utun1 out of one sample drops its entry, so its return at 50 sets a new base instead
  // of counting 40 bytes of growth.
  sample({{"en0", 4, 100, 100}});
  sample({{"en0", 4, 100, 100}, {"utun1", 9, 50, 50}});
  EXPECT_EQ(subject.runReceived, 0u);
  EXPECT_EQ(subject.previous.size(), 2u);
}

TEST_F(TrackerTest, AnyChangeOfLocalDateStartsANewDay) {
  testing::setTimeZone("Europe/Moscow");  // UTC+3: 21:00 UTC is already the next day there
  subject.usage = {"2025-03-07", 500, 600, 5000, 6000};
  sample({{"en0", 4, 0, 0}});
  EXPECT_EQ(subject.usage.Day, "2025-03-07");
  clock.at.wallSeconds = testing::kMarch7Noon + 9 * 3600;  // 21:00 UTC
  clock.advance(kSecond);
  sample({{"en0", 4, 70, 80}});
  // the bytes since the last sample before midnight belong to the new day
  EXPECT_EQ(subject.usage, (usage{"2025-03-08", 70, 80, 5070, 6080}));

  // An earlier date also starts a new day. The day tallies restart from this sample's growth, 71 -
  // 70 and 81 - 80, and the 500 and 600 once held for March 7 do not come back; the totals keep
  // growing.
  clock.at.wallSeconds = testing::kMarch7Noon;  // clock set back a day
  clock.advance(kSecond);
  sample({{"en0", 4, 71, 81}});
  EXPECT_EQ(subject.usage, (usage{"2025-03-07", 1, 1, 5071, 6081}));
}

TEST(SelectCounters, TunnelsCarryingADefaultRoute) {
  // The second value is the interface index that the routes refer to. UTUN0 and ipse are near
  // misses: the wrong case and a cut-off prefix.
  const std::vector<counter> all{{"en0", 4, 1, 1},     {"utun3", 10, 2, 2}, {"ppp", 11, 3, 3},
                                 {"ipsec0", 12, 4, 4}, {"UTUN0", 13, 5, 5}, {"ipse", 14, 6, 6},
                                 {"utun4", 17, 7, 7}};
  struct Case {
    int ipv4, ipv6;
    std::vector<std::string> expected;
  };
  // Zero matches no interface. One interface carrying both routes, as in 10/10, is selected once,
  // and 13/14 selects nothing because neither name counts as a tunnel.
  const Case cases[] = {
      {4, 17, {"utun4"}},
      {10, 10, {"utun3"}},
      {12, 10, {"utun3", "ipsec0"}},  // list order, not family order
      {11, 0, {"ppp"}},
      {13, 14, {}},
      {4, 0, {}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const counter& selected : selectCounters(all, {c.ipv4, c.ipv6})) {
      names.push_back(selected.Name);
      EXPECT_EQ(selected.Received, selected.Sent);
    }
    EXPECT_EQ(names, c.expected) << c.ipv4 << "/" << c.ipv6;
  }
  EXPECT_TRUE(selectCounters({}, {4, 17}).empty());
}

}  // namespace
}  // namespace melvar::core
