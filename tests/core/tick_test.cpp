#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/boundary.h"
#include "tests/core/core_fixture.h"

namespace melvar::core {
namespace {

using testing::CoreTest;
using testing::TempDir;
using Calls = std::vector<std::string>;

constexpr std::int64_t kSecond = 1'000'000'000;

class TickTest : public CoreTest {
 protected:
  melvar::testing::fake_platform::Platform& platform() {
    return melvar::testing::fake_platform::platform();
  }
  std::vector<std::string> takeCalls() { return std::exchange(platform().calls, {}); }
  void openDiagnostics() {
    diagnosticsPath = dir.path + "/diag.jsonl";
    diagnosticsFile = open(diagnosticsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(diagnosticsFile, 0);
  }
  std::string diagnostics() {
    std::ifstream in(diagnosticsPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void TearDown() override {
    if (diagnosticsFile >= 0) close(diagnosticsFile);
    CoreTest::TearDown();
  }

  TempDir dir;
  std::string diagnosticsPath;
};

TEST_F(TickTest, CallOrderFollowingATunnelWithDiagnostics) {
  melvar::testing::fake_platform::addInterface("en0", 4, 1, 1);
  melvar::testing::fake_platform::addInterface("utun4", 17, 5000, 3000);
  platform().defaultIndex4 = 4;
  platform().defaultIndex6 = 17;
  openDiagnostics();
  melvar_tick(1);
  EXPECT_EQ(takeCalls(),
            (Calls{"counters 128", "default_index 2", "default_index 30", "socket_stop", "graph",
                   "display", "status_title", "status_width"}));
}

TEST_F(TickTest, CallOrderFollowingSocketsWithoutDiagnostics) {
  melvar::testing::fake_platform::addInterface("utun4", 17, 5000,
                                               3000);  // up, but carries no default route
  platform().defaultIndex4 = 4;
  melvar_tick(0);
  EXPECT_EQ(takeCalls(), (Calls{"counters 128", "default_index 2", "default_index 30",
                                "socket_counters", "graph", "display"}));
  EXPECT_EQ(platform().shown.back().details.substr(platform().shown.back().details.rfind(':')),
            ": TCP/UDP");
}

TEST_F(TickTest, CounterFailuresShowTheErrorAndForgetThePreviousSample) {
  struct Case {
    int countersError;
    int socketResult;
    Calls calls;
    const char* problem;
  };
  const Case cases[] = {
      {-5,
       0,
       {"counters 128", "graph", "display"},
       "не удалось прочитать сетевые счётчики (код 5)"},
      {INT_MIN,
       0,
       {"counters 128", "graph", "display"},
       "не удалось прочитать сетевые счётчики (код 2147483648)"},
      {0,
       -1,
       {"counters 128", "default_index 2", "default_index 30", "socket_counters", "graph",
        "display"},
       "Статистика TCP/UDP недоступна в этой версии macOS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    testing::resetCore();
    clock.install();
    openDiagnostics();
    problemText = "Ошибка сохранения: disk full";
    speedMode = true;
    melvar_tick(0);  // a good tick first, so that there is something to forget
    ASSERT_FALSE(theTracker.previous.empty());
    takeCalls();
    platform().countersError = c.countersError;
    platform().socketResult = c.socketResult;
    melvar_tick(0);
    EXPECT_EQ(takeCalls(), c.calls);
    EXPECT_TRUE(theTracker.previous.empty());
    EXPECT_EQ(platform().graph.back().valid, 0);
    EXPECT_EQ(platform().graph.back().down, 0);
    const melvar::testing::fake_platform::Shown& shown = platform().shown.back();
    EXPECT_EQ(shown.title, "↕ —");
    EXPECT_EQ(shown.details, "Счётчики временно недоступны");
    EXPECT_EQ(shown.problem, c.problem);
    EXPECT_EQ(problemText, "Ошибка сохранения: disk full");
    // one line for the good tick, none for the failed one
    std::string lines = diagnostics();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    close(diagnosticsFile);
    diagnosticsFile = -1;
  }
}

TEST_F(TickTest, TitleAndDetailsTexts) {
  melvar::testing::fake_platform::addInterface("utun4", 17, 5000, 3000);
  melvar::testing::fake_platform::addInterface("utun6", 18, 0, 0);
  platform().defaultIndex4 = 17;
  platform().defaultIndex6 = 18;
  theTracker.usage = {"2025-03-07", 1024, 512, 1048576, 1536};
  melvar_tick(1);
  melvar::testing::fake_platform::platform().interfaces[0].received = 5000 + 2048;
  melvar::testing::fake_platform::platform().interfaces[0].sent = 3000 + 1024;
  clock.advance(2 * kSecond);
  melvar_tick(0);
  const melvar::testing::fake_platform::Shown& volumes = platform().shown.back();
  EXPECT_EQ(volumes.title, "↓ 3.0 КиБ\n↑ 1.5 КиБ");
  EXPECT_EQ(volumes.details,
            "Скорость: ↓ 1.0 КиБ/с  ↑ 512 Б/с\n"
            "Сегодня: ↓ 3.0 КиБ  ↑ 1.5 КиБ\n"
            "Всего: ↓ 1.0 МиБ  ↑ 2.5 КиБ\n"
            "За сеанс: ↓ 2.0 КиБ  ↑ 1.0 КиБ\n"
            "Интерфейсы: utun4, utun6");
  EXPECT_EQ(volumes.problem, "");

  takeCalls();
  const std::size_t shownBefore = platform().shown.size();
  melvar_set_mode(1);
  // the mode alone shows nothing: no platform call at all until the next tick
  EXPECT_EQ(takeCalls(), Calls{});
  EXPECT_EQ(platform().shown.size(), shownBefore);
  EXPECT_EQ(platform().shown.back().title, "↓ 3.0 КиБ\n↑ 1.5 КиБ");
  melvar::testing::fake_platform::platform().interfaces[0].received += 1536;
  clock.advance(kSecond);
  melvar_tick(0);
  EXPECT_EQ(platform().shown.back().title, "↓  1.50 KB/s\n↑  0.00 B/s ");
}

TEST_F(TickTest, GraphSampleValidOnlyWithAPreviousSampleAndNoReset) {
  melvar::testing::fake_platform::addInterface("utun4", 17, 0, 0);
  platform().defaultIndex4 = 17;
  auto tickAndValid = [&](int reset) {
    clock.advance(kSecond);
    melvar_tick(reset);
    return platform().graph.back().valid;
  };
  EXPECT_EQ(tickAndValid(1), 0);  // launch: nothing to compare with
  EXPECT_EQ(tickAndValid(0), 1);
  platform().interfaces[0].received = 900;
  EXPECT_EQ(tickAndValid(1), 0);  // sleep/wake: bytes kept, no speed
  EXPECT_EQ(theTracker.runReceived, 900u);
  EXPECT_EQ(platform().graph.back().down, 0);
  platform().countersError = -5;
  EXPECT_EQ(tickAndValid(0), 0);
  platform().countersError = 0;
  platform().interfaces[0].received = 5000;
  EXPECT_EQ(tickAndValid(0), 0);  // first after a failure counts nothing for the gap
  EXPECT_EQ(theTracker.runReceived, 900u);
  // a change of source: a previous map, but nothing matches; valid sample of zero speed
  platform().defaultIndex4 = 0;
  EXPECT_EQ(tickAndValid(0), 1);
  EXPECT_EQ(platform().graph.back().down, 0);
}

TEST_F(TickTest, SavesOnceSixtySecondsHavePassed) {
  TempDir home;
  usagePath = home.path + "/Melvar/usage.json";
  lastSaveTime = clock.at;
  melvar::testing::fake_platform::addInterface("utun4", 17, 0, 0);
  platform().defaultIndex4 = 17;
  clock.advance(60 * kSecond - 1);
  melvar_tick(0);
  EXPECT_FALSE(std::filesystem::exists(usagePath));
  clock.advance(1);
  // a failed refresh shows its error and nothing else: no save, even when one is due
  platform().countersError = -5;
  melvar_tick(0);
  EXPECT_FALSE(std::filesystem::exists(usagePath));
  platform().countersError = 0;
  melvar_tick(0);
  EXPECT_TRUE(std::filesystem::exists(usagePath));
  EXPECT_EQ(lastSaveTime->monoNanos, clock.at.monoNanos);
  // the wall clock alone moving forward (time asleep) does not make a save due
  std::filesystem::remove(usagePath);
  theTracker.usage.TotalSent = 1;
  clock.at.wallSeconds += 3600;
  melvar_tick(0);
  EXPECT_FALSE(std::filesystem::exists(usagePath));
}

// The write takes time (here every reading of the clock finds it 400 ms later); the next save is
// still due 60 s after the refresh that saved, so a 2 s timer saves every 60 s, not every 62 s.
TEST_F(TickTest, SaveRuleMeasuresFromTheRefreshThatSaved) {
  TempDir home;
  usagePath = home.path + "/Melvar/usage.json";
  melvar::testing::fake_platform::addInterface("utun4", 17, 0, 0);
  platform().defaultIndex4 = 17;
  lastSaveTime = clock.at;
  const Instant opened = clock.at;
  setClock([this] {
    const Instant reading = clock.at;
    clock.advance(400'000'000);
    return reading;
  });
  auto tickAt = [&](std::int64_t seconds) {
    clock.at = opened;
    clock.advance(seconds * kSecond);
    theTracker.usage.TotalSent += 1;  // something to write
    melvar_tick(0);
    return std::filesystem::exists(usagePath);
  };
  EXPECT_TRUE(tickAt(60));
  EXPECT_EQ(lastSaveTime->monoNanos, opened.monoNanos + 60 * kSecond);
  std::filesystem::remove(usagePath);
  EXPECT_FALSE(tickAt(118));
  EXPECT_TRUE(tickAt(120));
  EXPECT_EQ(lastSaveTime->monoNanos, opened.monoNanos + 120 * kSecond);
}

TEST_F(TickTest, SaveProblemShowsInTheSameTick) {
  TempDir home;
  std::ofstream(home.path + "/file") << "x";
  usagePath = home.path + "/file/Melvar/usage.json";
  theTracker.usage.TotalSent = 1;
  melvar_tick(0);
  EXPECT_TRUE(platform().shown.back().problem.starts_with("Ошибка сохранения: mkdir "));
}

TEST_F(TickTest, DiagnosticsRecordLine) {
  testing::setTimeZone("EST5");
  clock.at = Instant{testing::kMarch7Noon, 120'000'000, 1 * kSecond};
  melvar::testing::fake_platform::addInterface("utun4", 17, 5000, 3000);
  platform().defaultIndex4 = 17;
  platform().statusTitle = "↓ 1.0 КиБ\n↑ <&>";
  platform().statusWidth = 61.25;
  openDiagnostics();
  melvar_tick(1);
  platform().interfaces[0].received = 6000;
  platform().interfaces[0].sent = 3500;
  clock.advance(2 * kSecond);
  melvar_tick(0);
  platform().nullStatusTitle = true;
  melvar_tick(0);
  EXPECT_EQ(diagnostics(),
            R"({"At":"2025-03-07T07:00:00.12-05:00","Counters":[{"Name":"utun4","Index":17,)"
            R"("Received":5000,"Sent":3000}],"Down":0,"Up":0,"Usage":{"day":"2025-03-07",)"
            R"("day_received":0,"day_sent":0,"total_received":0,"total_sent":0},)"
            R"("Title":"↓ 1.0 КиБ\n↑ \u003c\u0026\u003e","Width":61.25})"
            "\n"
            R"({"At":"2025-03-07T07:00:02.12-05:00","Counters":[{"Name":"utun4","Index":17,)"
            R"("Received":6000,"Sent":3500}],"Down":500,"Up":250,"Usage":{"day":"2025-03-07",)"
            R"("day_received":1000,"day_sent":500,"total_received":1000,"total_sent":500},)"
            R"("Title":"↓ 1.0 КиБ\n↑ \u003c\u0026\u003e","Width":61.25})"
            "\n"
            R"({"At":"2025-03-07T07:00:02.12-05:00","Counters":[{"Name":"utun4","Index":17,)"
            R"("Received":6000,"Sent":3500}],"Down":0,"Up":0,"Usage":{"day":"2025-03-07",)"
            R"("day_received":1000,"day_sent":500,"total_received":1000,"total_sent":500},)"
            R"("Title":"","Width":61.25})"
            "\n");
}

TEST(Rfc3339, OffsetsAndFractions) {
  struct Case {
    const char* zone;
    std::int32_t nanos;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC", 0, "2025-03-07T12:00:00Z"},
      {"UTC", 1, "2025-03-07T12:00:00.000000001Z"},
      {"UTC", 500'000'000, "2025-03-07T12:00:00.5Z"},
      {"Asia/Kolkata", 0, "2025-03-07T17:30:00+05:30"},
      {"America/New_York", 999'999'999, "2025-03-07T07:00:00.999999999-05:00"},
      // offsets with seconds: the minutes are truncated, and only zero itself is "Z"
      {"XXX-00:00:30", 0, "2025-03-07T12:00:30+00:00"},
      {"XXX+00:01:30", 0, "2025-03-07T11:58:30-00:01"},
  };
  for (const Case& c : cases) {
    testing::setTimeZone(c.zone);
    EXPECT_EQ(rfc3339(Instant{testing::kMarch7Noon, c.nanos, 0}), c.expected);
  }
  testing::setTimeZone("UTC");
}

// The day key is written by hand for four-digit years and by the C library otherwise: both must
// give the same zero-padded text, at the edges of each field and across the switch.
TEST(DayKey, PadsEveryFieldAtItsEdges) {
  struct Case {
    std::int64_t wallSeconds;
    const char* expected;
  };
  const Case cases[] = {
      {testing::kMarch7Noon, "2025-03-07"},
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {1704067199, "2023-12-31"},
      {1704067200, "2024-01-01"},
      {-62135596800, "0001-01-01"},   // the first day of year 1
      {-62135596801, "0000-12-31"},   // the last of year 0
      {-62167219201, "-001-12-31"},   // before year 0: the C library's text
      {253402300799, "9999-12-31"},   // the last four-digit day
      {253402300800, "10000-01-01"},  // the first five-digit one
  };
  testing::setTimeZone("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wallSeconds);
    EXPECT_EQ(dayKey(Instant{c.wallSeconds, 0, 0}), c.expected);
  }
  testing::setTimeZone("Asia/Kolkata");  // 18:31 UTC on 31 December is already 1 January there
  EXPECT_EQ(dayKey(Instant{1704047460, 0, 0}), "2024-01-01");
  testing::setTimeZone("UTC");
}

// Without TZ the day comes from the system's zone, and a person who changes it expects the day
// to follow. Run in a child with a mount namespace of its own, the zone file replaced under it
// by bind mounts (root only): the day a minute after each change is that zone's.
TEST(DayKey, FollowsAChangeOfTheSystemZoneWithinAMinute) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  struct Step {
    const char* zoneFile;
    std::int64_t wallSeconds;  // a minute after the one before
    const char* expected;
  };
  // 18:31 UTC on 31 December 2023: already 1 January in Kolkata, still 31 December in New York.
  const Step steps[] = {
      {"/usr/share/zoneinfo/Asia/Kolkata", 1704047460, "2024-01-01"},
      {"/usr/share/zoneinfo/America/New_York", 1704047520, "2023-12-31"},
      {"/usr/share/zoneinfo/Asia/Kolkata", 1704047580, "2024-01-01"},
  };
  for (const Step& step : steps) {
    if (access(step.zoneFile, R_OK) != 0) GTEST_SKIP() << step.zoneFile << " is missing";
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(100);
    unsetenv("TZ");
    int failed = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      if (mount(steps[i].zoneFile, "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) _exit(101);
      if (dayKey(Instant{steps[i].wallSeconds, 0, 0}) != steps[i].expected) failed |= 1 << i;
    }
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 100) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "steps whose day was wrong (bits)";
}

TEST_F(TickTest, SaveEntryStopsSocketsAlsoWithSavingOff) {
  usagePath.clear();
  melvar_save();
  EXPECT_EQ(takeCalls(), (Calls{"socket_stop"}));
  TempDir home;
  usagePath = home.path + "/Melvar/usage.json";
  theTracker.usage.Day = "2025-03-07";
  melvar_save();
  EXPECT_EQ(takeCalls(), (Calls{"socket_stop"}));
  EXPECT_TRUE(std::filesystem::exists(usagePath));
}

TEST_F(TickTest, CountersReadNoRecordPastTheArray) {
  for (int i = 0; i < 3; ++i)
    melvar::testing::fake_platform::addInterface("en" + std::to_string(i), i + 1, 0, 0);
  melvar_counter full{};
  std::memset(full.name, 'x', sizeof full.name);  // no terminating NUL at all
  platform().interfaces.push_back(full);
  platform().reportedCount = 500;
  Expected<std::vector<counter>> all = allCounters();
  ASSERT_TRUE(all);
  ASSERT_EQ(all.value().size(), 128u);
  EXPECT_EQ(all.value()[3].Name, std::string(16, 'x'));
  EXPECT_EQ(all.value()[4].Name, "");
}

// More interfaces than 128 (containers, virtual machines): the list is read again into an array
// large enough, which the next reading asks for at once, and a tunnel anywhere in it is found.
TEST_F(TickTest, ListsLongerThanTheArrayAreReadWhole) {
  for (int i = 0; i < 300; ++i) {
    melvar::testing::fake_platform::addInterface("veth" + std::to_string(i), i + 1, 0, 0);
  }
  melvar::testing::fake_platform::addInterface("utun9", 400, 7000, 900);
  platform().defaultIndex4 = 400;
  Expected<std::vector<counter>> list = counters();
  ASSERT_TRUE(list);
  EXPECT_EQ(list.value(), (std::vector<counter>{{"utun9", 400, 7000, 900}}));
  EXPECT_EQ(takeCalls(), (Calls{"counters 128", "counters 256", "counters 512", "default_index 2",
                                "default_index 30", "socket_stop"}));
  ASSERT_TRUE(allCounters());
  EXPECT_EQ(allCounters().value().size(), 301u);
  EXPECT_EQ(takeCalls(), (Calls{"counters 512", "counters 512"}));
}

}  // namespace
}  // namespace melvar::core

namespace melvar::core {
namespace {

// The flows source answers with the totals of the query made a moment after the refresh before
// (or later, when the process was stopped), and says how old they are. A steady 2 MB/s must show
// as 2 MB/s in every refresh, whatever stalled: the main thread, the statistics queue or both.
struct StallCase {
  const char* name;
  // Each refresh: when it runs and when the query it reports was answered, in milliseconds.
  std::vector<std::pair<std::int64_t, std::int64_t>> refreshes;
};
void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.name;
}

class StallTest : public CoreTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, SpeedsAreTheRateWhateverStalledAndBytesStayExact) {
  constexpr double kRate = 2'000'000;  // bytes a second, received
  const std::int64_t start = clock.at.monoNanos;
  auto bytesBy = [&](std::int64_t millis) {
    return static_cast<unsigned long long>(kRate * static_cast<double>(millis) / 1000);
  };
  std::int64_t previousQuery = 0;
  bool first = true;
  for (const auto& [refresh, query] : GetParam().refreshes) {
    SCOPED_TRACE("refresh at " + std::to_string(refresh) + " ms");
    clock.at.monoNanos = start + refresh * 1'000'000;
    melvar::testing::fake_platform::platform().socketReceived = bytesBy(query);
    melvar::testing::fake_platform::platform().socketAge =
        static_cast<unsigned long long>((refresh - query) * 1'000'000);
    melvar_tick(first ? 1 : 0);
    const double down = melvar::testing::fake_platform::platform().graph.back().down;
    if (!first) {
      EXPECT_NEAR(down, kRate, kRate * 1e-9) << "over " << query - previousQuery << " ms";
    }
    EXPECT_EQ(theTracker.usage.DayReceived,
              bytesBy(query) - bytesBy(GetParam().refreshes[0].second));
    first = false;
    previousQuery = query;
  }
}

const StallCase kStalls[] = {
    {"Steady", {{0, 0}, {2000, 100}, {4000, 2100}, {6000, 4100}}},
    // SIGSTOP for 20 s after the query of the refresh at 4 s: 0.20 MB/s, then 23 MB/s before.
    {"ProcessStoppedAfterAQuery",
     {{0, 0}, {2000, 100}, {4000, 2100}, {26000, 4100}, {28000, 26100}, {30000, 28100}}},
    // Stopped between a refresh and its query: the late refresh finds the late answer fresh.
    {"ProcessStoppedBeforeAQuery",
     {{0, 0}, {2000, 100}, {4000, 2100}, {24050, 24000}, {26050, 24150}}},
    // The main thread alone held up (a slow route lookup, a late timer): the queries kept pace.
    {"MainThreadLate", {{0, 0}, {2000, 100}, {5900, 2100}, {7900, 6000}, {9900, 8000}}},
};
INSTANTIATE_TEST_SUITE_P(Flows, StallTest, ::testing::ValuesIn(kStalls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace melvar::core
