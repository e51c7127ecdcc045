#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/boundary.h"
#include "platform/host/app/notification_center.h"
#include "platform/sockets/socket_stats.h"
#include "tests/platform/ui/ui_fixture.h"
#include "tests/support/fake_stats_service.h"

namespace melvar::testing {
namespace {

using melvar::host::ControlState;

struct PeriodCase {
  std::optional<nlohmann::json> stored;
  bool lowPower;
  long checked;
  double period;
  double tolerance;
};

TEST_F(AppTest, PeriodAndToleranceFollowTheStoredIntervalAndLowPowerMode) {
  const PeriodCase cases[] = {
      {2, false, 2, 2, 0.5},
      {5, false, 5, 5, 1.25},
      {10, false, 10, 10, 2.5},
      {30, false, 30, 30, 7.5},
      {std::nullopt, false, 5, 5, 1.25},
      {7, false, 5, 5, 1.25},
      {0, false, 5, 5, 1.25},
      {"fast", false, 5, 5, 1.25},
      {2, true, 2, 10, 2.5},
      {5, true, 5, 10, 2.5},
      {10, true, 10, 10, 2.5},
      {30, true, 30, 30, 7.5},
      {std::nullopt, true, 5, 10, 2.5},
      {7, true, 5, 10, 2.5},
  };
  for (const PeriodCase& c : cases) {
    SCOPED_TRACE((c.stored ? c.stored->dump() : std::string("absent")) +
                 (c.lowPower ? " low power" : ""));
    melvar::testing::fake_core::reset();
    freshDefaults();
    domain(melvar::platform::kSettingsDomain) = {{"layoutVersion", 2}, {"showSpeed", true}};
    if (c.stored) domain(melvar::platform::kSettingsDomain)["interval"] = *c.stored;
    const nlohmann::json before = domain(melvar::platform::kSettingsDomain);
    setLowPower(c.lowPower);
    launch();
    EXPECT_EQ(checkedInterval(), c.checked);
    ASSERT_NE(app().timer(), nullptr);
    const melvar::host::Timer& timer = *app().timer();
    EXPECT_DOUBLE_EQ(timer.timeInterval(), c.period);
    EXPECT_DOUBLE_EQ(timer.tolerance(), c.tolerance);
    EXPECT_TRUE(timer.repeats());
    EXPECT_EQ(timer.target(), &app());
    EXPECT_EQ(timer.selector(), "tick:");
    EXPECT_DOUBLE_EQ(*timer.fireDate(), now + c.period);           // one period after schedule
    EXPECT_EQ(domain(melvar::platform::kSettingsDomain), before);  // never corrected in storage
  }
}

TEST_F(AppTest, TimerFiresOnTheMainLoopAsAnOrdinaryReading) {
  launch();
  melvar::testing::fake_core::reset();
  now += 5;
  melvar::host::RunLoop::main().runOnce(0);
  EXPECT_EQ(calls(), std::vector<std::string>{"tick(0)"});
  // Common modes: it keeps firing while the open menu tracks.
  melvar::host::RunLoop::main().setCurrentMode(melvar::host::RunLoopMode::EventTracking);
  now += 5;
  melvar::host::RunLoop::main().runOnce(0);
  melvar::host::RunLoop::main().setCurrentMode(melvar::host::RunLoopMode::Default);
  EXPECT_EQ(calls(), (std::vector<std::string>{"tick(0)", "tick(0)"}));
}

// What each handler had done by the time it reached the core.
struct Snapshot {
  std::string call;
  bool systemSleeping;
  bool displaySleeping;
  bool timer;
  bool operator==(const Snapshot&) const = default;
};

TEST_F(AppTest, SleepAndWakeHandlersKeepTheirStepOrderAndTheFlagTable) {
  launch();
  std::vector<Snapshot> seen;
  melvar::testing::fake_core::setHook([&](const std::string& call) {
    seen.push_back(
        {call, app().systemSleeping(), app().displaySleeping(), app().timer() != nullptr});
  });
  melvar::host::NotificationCenter& workspace =
      melvar::host::Workspace::shared().notificationCenter();
  struct Step {
    const char* notification;
    std::vector<Snapshot> calls;  // the core calls, with the state each one saw
    bool systemSleeping, displaySleeping, timer;
  };
  const Step steps[] = {
      // Before sleep: reading and save first, while the timer still runs; the flag last.
      {melvar::host::kWorkspaceWillSleepNotification,
       {{"tick(1)", false, false, true}, {"save", false, false, true}},
       true,
       false,
       false},
      {melvar::host::kWorkspaceScreensDidSleepNotification,
       {{"tick(1)", true, false, false}, {"save", true, false, false}},
       true,
       true,
       false},
      // After wake: the flag is clear before the reading; the displays still keep the timer off.
      {melvar::host::kWorkspaceDidWakeNotification,
       {{"tick(1)", false, true, false}},
       false,
       true,
       false},
      {melvar::host::kWorkspaceScreensDidWakeNotification,
       {{"tick(1)", false, false, false}},
       false,
       false,
       true},
      {melvar::host::kWorkspaceScreensDidSleepNotification,
       {{"tick(1)", false, false, true}, {"save", false, false, true}},
       false,
       true,
       false},
      {melvar::host::kWorkspaceScreensDidWakeNotification,
       {{"tick(1)", false, false, false}},
       false,
       false,
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.notification);
    seen.clear();
    now += 1;  // a second apart: no save is put off for coming too soon after another
    workspace.post(step.notification);
    EXPECT_EQ(seen, step.calls);
    EXPECT_EQ(app().systemSleeping(), step.systemSleeping);
    EXPECT_EQ(app().displaySleeping(), step.displaySleeping);
    EXPECT_EQ(app().timer() != nullptr, step.timer);
  }
}

// Any process of the session may own the screen saver's name and flood display sleep and wake.
// The first sleep of a burst saves at once, the rest of its second once at the end of it (if the
// displays still sleep then); the system's own sleep always saves at once.
TEST_F(AppTest, ADisplaySleepFloodSavesAtMostOnceASecond) {
  launch();
  melvar::host::NotificationCenter& workspace =
      melvar::host::Workspace::shared().notificationCenter();
  auto saves = [&] {
    const std::vector<std::string> all = calls();
    return std::count(all.begin(), all.end(), "save");
  };
  auto flood = [&](int pairs) {
    for (int i = 0; i < pairs; ++i) {
      workspace.post(melvar::host::kWorkspaceScreensDidWakeNotification);
      workspace.post(melvar::host::kWorkspaceScreensDidSleepNotification);
    }
  };
  melvar::testing::fake_core::reset();
  workspace.post(melvar::host::kWorkspaceScreensDidSleepNotification);
  EXPECT_EQ(saves(), 1);
  flood(500);
  EXPECT_EQ(saves(), 1);
  now += 0.5;
  flood(500);
  melvar::host::RunLoop::main().runOnce(0);
  EXPECT_EQ(saves(), 1);
  now += 0.5;
  melvar::host::RunLoop::main().runOnce(0);
  EXPECT_EQ(saves(), 2) << "the put-off save is lost";
  EXPECT_EQ(calls().back(), "save");

  // The system's sleep does not wait, and a flood that ends awake leaves it to the minute's save.
  flood(3);
  workspace.post(melvar::host::kWorkspaceWillSleepNotification);
  EXPECT_EQ(saves(), 3);
  workspace.post(melvar::host::kWorkspaceDidWakeNotification);
  now += 1;
  flood(1);
  EXPECT_EQ(saves(), 4);
  flood(3);
  workspace.post(melvar::host::kWorkspaceScreensDidWakeNotification);
  now += 1;
  melvar::host::RunLoop::main().runOnce(0);
  EXPECT_EQ(saves(), 4);
}

TEST_F(AppTest, TimerRunsOnlyWhileBothSleepFlagsAreClear) {
  launch();
  const bool table[][3] = {
      {false, false, true}, {true, false, false}, {false, true, false}, {true, true, false}};
  for (const auto& row : table) {
    app().setSystemSleeping(row[0]);
    app().setDisplaySleeping(row[1]);
    app().schedule();
    EXPECT_EQ(app().timer() != nullptr, row[2]) << row[0] << row[1];
    EXPECT_EQ(melvar::host::RunLoop::main().timers().empty(), !row[2]);
  }
}

TEST_F(AppTest, ChangingTheIntervalStoresItAndRestartsTheTimerEvenIfUnchanged) {
  launch();
  auto first = app().timer();
  now += 3;
  ASSERT_TRUE(app().intervalItems()[1]->choose());  // 5 seconds, already chosen
  EXPECT_FALSE(first->isValid());
  ASSERT_NE(app().timer(), first);
  EXPECT_DOUBLE_EQ(*app().timer()->fireDate(), now + 5);
  EXPECT_EQ(domain(melvar::platform::kSettingsDomain)["interval"], 5);

  // While asleep the check marks still follow, but no timer starts.
  app().setDisplaySleeping(true);
  ASSERT_TRUE(app().intervalItems()[3]->choose());
  EXPECT_EQ(checkedInterval(), 30);
  EXPECT_EQ(app().timer(), nullptr);
  EXPECT_EQ(domain(melvar::platform::kSettingsDomain)["interval"], 30);
}

// Clicking through the interval submenu thousands of times wrote the settings file as often. A
// store whose writes cost gets one write per burst, once the clicks stop; a quit right after a
// burst still writes it.
TEST_F(AppTest, AClickBurstWritesTheSettingsOnceAndAQuitWritesWhatIsLeft) {
  store->delay = 1;
  launch();
  now += 1;
  melvar::host::RunLoop::main().runOnce(0);
  ASSERT_EQ(domain(melvar::platform::kSettingsDomain)["layoutVersion"], 2);  // the launch's
  const int before = store->saves;

  for (int i = 0; i < 4000; ++i) {
    ASSERT_TRUE(app().intervalItems()[i % 2 == 0 ? 0 : 3]->choose());
  }
  EXPECT_EQ(checkedInterval(), 30);
  EXPECT_EQ(store->saves, before);
  now += 0.5;
  melvar::host::RunLoop::main().runOnce(0);
  ASSERT_TRUE(app().intervalItems()[0]->choose());  // the burst goes on
  now += 0.75;
  melvar::host::RunLoop::main().runOnce(0);
  EXPECT_EQ(store->saves, before);
  now += 0.25;
  melvar::host::RunLoop::main().runOnce(0);
  EXPECT_EQ(store->saves, before + 1);
  EXPECT_EQ(domain(melvar::platform::kSettingsDomain)["interval"], 2);

  ASSERT_TRUE(app().intervalItems()[1]->choose());
  ASSERT_TRUE(menu().itemAt(11)->choose());  // quit, at once
  EXPECT_EQ(exitStatus, 0);
  EXPECT_EQ(store->saves, before + 2);
  EXPECT_EQ(domain(melvar::platform::kSettingsDomain)["interval"], 5);
}

TEST_F(AppTest, ModeItemTogglesStoresAndRefreshesAtOnce) {
  launch();
  ASSERT_EQ(modeItem().state(), ControlState::On);
  const struct {
    ControlState before;
    ControlState after;
    bool stored;
    const char* mode;
  } cases[] = {{ControlState::On, ControlState::Off, false, "set_mode(0)"},
               {ControlState::Off, ControlState::On, true, "set_mode(1)"},
               {ControlState::Mixed, ControlState::On, true, "set_mode(1)"}};
  for (const auto& c : cases) {
    modeItem().setState(c.before);
    melvar::testing::fake_core::reset();
    ASSERT_TRUE(modeItem().choose());
    EXPECT_EQ(modeItem().state(), c.after);
    EXPECT_EQ(domain(melvar::platform::kSettingsDomain)["showSpeed"], c.stored);
    EXPECT_EQ(calls(), (std::vector<std::string>{c.mode, "tick(0)"}));
  }
}

TEST_F(AppTest, PowerChangeOffTheMainThreadReschedulesOnTheMainQueue) {
  launch();
  auto before = app().timer();
  setLowPower(true);
  std::thread([] {
    melvar::host::NotificationCenter::defaultCenter().post(
        melvar::host::kPowerStateDidChangeNotification);
  }).join();
  EXPECT_EQ(app().timer(), before);  // untouched until the main loop runs
  melvar::host::RunLoop::main().runOnce(0);
  ASSERT_NE(app().timer(), nullptr);
  EXPECT_DOUBLE_EQ(app().timer()->timeInterval(), 10);

  // Posted on the main thread, the change applies at once.
  setLowPower(false);
  melvar::host::NotificationCenter::defaultCenter().post(
      melvar::host::kPowerStateDidChangeNotification);
  EXPECT_DOUBLE_EQ(app().timer()->timeInterval(), 5);
  EXPECT_EQ(checkedInterval(), 5);
}

// A power mode that flaps (a profile toggled every second or so): a change that keeps the period
// keeps the timer and its fire date; a new period fires no later than one period after the last
// firing. Each case runs at least 30 s (and three of the longer periods) of flapping on the loop's
// clock and looks at the readings.
TEST_F(AppTest, AFlappingPowerModeNeverHoldsTheRefreshBack) {
  const struct {
    int interval;
    double flap;     // seconds between changes
    double longest;  // the longer of the two periods
    bool periodKept;
  } cases[] = {
      {2, 1.5, 10, false}, {2, 0.5, 10, false}, {5, 1.5, 10, false},
      {10, 1.5, 10, true}, {30, 1.0, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + " s, a change every " + std::to_string(c.flap));
    melvar::testing::fake_core::reset();
    freshDefaults();
    domain(melvar::platform::kSettingsDomain) = {
        {"layoutVersion", 2}, {"showSpeed", true}, {"interval", c.interval}};
    setLowPower(false);
    now = 1000;
    launch();
    const auto first = app().timer();
    std::vector<double> readings;
    melvar::testing::fake_core::setHook([&](const std::string& call) {
      if (call == "tick(0)") readings.push_back(now);
    });
    melvar::host::RunLoop& loop = melvar::host::RunLoop::main();
    const double end = now + std::max(30.0, 3 * c.longest);
    double nextChange = now + c.flap;
    while (now < end) {
      const double wake = now + loop.nextWait().value_or(1e9);
      if (wake < nextChange) {
        now = wake;
        loop.runOnce(0);
        continue;
      }
      now = nextChange;
      nextChange += c.flap;
      setLowPower(!lowPower);
      melvar::host::NotificationCenter::defaultCenter().post(
          melvar::host::kPowerStateDidChangeNotification);
    }
    melvar::testing::fake_core::setHook({});
    ASSERT_FALSE(readings.empty());
    double last = 1000;
    for (const double t : readings) {
      EXPECT_LE(t - last, c.longest + 1e-9) << "a reading at " << t;
      last = t;
    }
    EXPECT_LE(end - last, c.longest + 1e-9);
    if (c.periodKept) {
      EXPECT_EQ(app().timer(), first);
      for (std::size_t k = 0; k < readings.size(); ++k) {
        EXPECT_NEAR(readings[k], 1000 + c.interval * static_cast<double>(k + 1), 1e-9);
      }
    }
  }
}

}  // namespace
}  // namespace melvar::testing

namespace melvar::testing {
namespace {

using namespace std::chrono_literals;

// The process's one collection is made with the first service it is given, so these cases share
// one whose answers each scripts: answer i reports one flow at 1000·(i+1) received and
// 100·(i+1) sent (the first sets the base), on the queue's worker, after `delay`.
struct ScriptedService {
  std::atomic<std::int64_t> delayMs{0};
  std::atomic<bool> hung{false};  // the answer does not come until this is cleared
  FakeRuntime runtime{FakeServiceScript{
      .answer =
          [this](FakeManager& m, std::size_t index) {
            if (index == 0) m.addSource(1);
            m.reportCounts(1, 1000 * (index + 1), 100 * (index + 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
            while (hung) std::this_thread::sleep_for(5ms);
          },
      .answerOnWorker = true}};
};

ScriptedService& scriptedService() {
  static ScriptedService service;
  return service;
}

// What one reading of the socket statistics gave: the totals and the moment they stand for.
struct FlowReading {
  std::string call;
  unsigned long long received;
  unsigned long long sent;
  std::chrono::steady_clock::time_point countedAt;
};

// The application against the scripted service, its readings taken by the recording core.
class SlowServiceTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    scriptedService().delayMs = 150;  // as long as a dump of 100,000 flows, or more
    statsRuntime = &scriptedService().runtime;
    installServices();
    recordReadings();
  }
  // Every reading the recording core is asked for also reads the socket statistics.
  void recordReadings() {
    melvar::testing::fake_core::setHook([this](const std::string& call) {
      if (!call.starts_with("tick")) return;
      unsigned long long received = 0, sent = 0, age = 0;
      EXPECT_EQ(melvar_socket_counters(&received, &sent, &age), 0);
      readings.push_back(
          {call, received, sent, std::chrono::steady_clock::now() - std::chrono::nanoseconds(age)});
    });
  }
  void TearDown() override {
    scriptedService().hung = false;
    platform::setSocketStopMayFollow(platform::SocketStop::Ends);
    melvar_socket_stop();  // no collection left for the other cases
    AppTest::TearDown();
  }
  // The main loop runs until `done` (or a generous limit).
  bool runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      melvar::host::RunLoop::main().runOnce(0.01);
    }
    return done();
  }

  std::vector<FlowReading> readings;
};

// A reading off the refresh's rhythm (a mode switch) with a service that takes long to answer, as
// a dump of many flows does: the reading must take counts that moved since the one before it,
// else the speed over its window is growth 0 over time 0, and the title shows 0 for a flow that
// runs. The refresh after it keeps its own rhythm and is fresh too.
TEST_F(SlowServiceTest, AReadingOffTheRhythmTakesCountsThatMoved) {
  launch();  // its reading sets up collection and takes the flows' bases
  ASSERT_EQ(readings.size(), 1u);
  ASSERT_TRUE(modeItem().choose());  // off the rhythm, a moment after the last reading
  ASSERT_TRUE(runUntil([&] { return readings.size() >= 2; }));
  ASSERT_TRUE(modeItem().choose());
  ASSERT_TRUE(runUntil([&] { return readings.size() >= 3; }));
  now += 5;  // the refresh is due
  melvar::host::RunLoop::main().runOnce(0);
  ASSERT_TRUE(runUntil([&] { return readings.size() >= 4; }));
  for (std::size_t i = 1; i < readings.size(); ++i) {
    SCOPED_TRACE("reading " + std::to_string(i));
    EXPECT_GT(readings[i].received, readings[i - 1].received);
    EXPECT_GT(readings[i].sent, readings[i - 1].sent);
    EXPECT_GT(readings[i].countedAt, readings[i - 1].countedAt);
  }
}

// A service that stops answering (a dump that hangs) holds a reading back for a moment only: the
// reading is taken with what there is, and the next one is held again.
TEST_F(SlowServiceTest, AReadingHeldForAnAnswerIsTakenAfterAMomentWithoutOne) {
  scriptedService().delayMs = 50;
  launch();
  ASSERT_EQ(readings.size(), 1u);
  scriptedService().hung = true;
  ASSERT_TRUE(modeItem().choose());
  melvar::host::RunLoop::main().runOnce(0);
  EXPECT_EQ(readings.size(), 1u) << "held back for its answer";
  now += melvar::platform::kFreshLimit;
  melvar::host::RunLoop::main().runOnce(0);
  EXPECT_EQ(readings.size(), 2u) << "still held with no answer";
  ASSERT_TRUE(modeItem().choose());
  EXPECT_EQ(readings.size(), 2u) << "held again";
}

// The last reading before a quit, the screens' sleep or a sleep the system waits for, with a
// service whose dump takes long: the main loop goes on while the dump runs (the handler returns
// at once), and the reading, the save (and the exit, or the sleep) follow when it has answered.
// That answer is one to a query sent after the stop began, so it holds every byte up to the stop:
// here the second answer, 1000 received. A hold on the system's sleep, as the host gives it to the
// will-sleep handlers; `sleepHeld` tells whether anyone still keeps it.
bool sleepHeld = false;
std::shared_ptr<const void> sleepHold() {
  static const int kHeld = 0;
  sleepHeld = true;
  return std::shared_ptr<const void>(&kHeld, [](const void*) { sleepHeld = false; });
}

struct StopCase {
  const char* name;
  std::function<void(melvar::platform::MelvarApp&)> stop;
  bool exits;
};

TEST_F(SlowServiceTest, TheReadingBeforeAStopLeavesTheMainLoopFreeAndHoldsEveryByte) {
  const StopCase cases[] = {
      {"quit",
       [](melvar::platform::MelvarApp& app) {
         melvar::host::Application::shared().setDelegate(&app);
         melvar::host::Application::shared().terminate(nullptr);
       },
       true},
      {"screens asleep", [](melvar::platform::MelvarApp& app) { app.screenSleep(nullptr); }, false},
      // The system waits for the handlers that keep its hold on the sleep (logind's lock).
      {"system asleep",
       [](melvar::platform::MelvarApp& app) {
         melvar::host::Workspace::shared().setSleepHold(sleepHold());
         app.sleep(nullptr);
         melvar::host::Workspace::shared().setSleepHold(nullptr);
       },
       false},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    readings.clear();
    exitStatus.reset();
    launch();  // its reading takes the first answer, the bases
    ASSERT_EQ(readings.size(), 1u);
    melvar::testing::fake_core::reset();
    recordReadings();
    c.stop(app());
    EXPECT_TRUE(calls().empty()) << "the stop waited for the dump on the main thread";
    if (std::string(c.name) == "system asleep") {
      EXPECT_TRUE(sleepHeld) << "the sleep went on";
    }
    EXPECT_FALSE(exitStatus.has_value());
    ASSERT_TRUE(runUntil(
        [&] { return std::find(calls().begin(), calls().end(), "save") != calls().end(); }));
    EXPECT_EQ(calls(), (std::vector<std::string>{"tick(1)", "save"}));
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[1].received, 1000u);
    EXPECT_EQ(readings[1].sent, 100u);
    EXPECT_EQ(exitStatus, c.exits ? std::optional<int>(0) : std::nullopt);
    EXPECT_FALSE(sleepHeld) << "the sleep was held past the save";
    melvar::host::Application::shared().setDelegate(nullptr);
    platform::setSocketStopMayFollow(platform::SocketStop::Ends);
    melvar_socket_stop();  // the next case starts a collection of its own
    melvar::testing::fake_core::reset();
    recordReadings();
  }
}

// A host that cannot run the main loop any more (its display is gone) ends a quit that waits for
// a long dump at once: the held reading is taken there and waits for its answer on the spot, and
// the save and the exit follow, as at any quit, instead of an exit that loses what was counted
// since the last save.
TEST_F(SlowServiceTest, AQuitThatCannotWaitForTheLoopStillReadsAndSaves) {
  launch();  // its reading takes the first answer, the bases
  ASSERT_EQ(readings.size(), 1u);
  melvar::testing::fake_core::reset();
  recordReadings();
  melvar::host::Application::shared().setDelegate(&app());
  melvar::host::Application::shared().terminate(nullptr);
  ASSERT_TRUE(calls().empty()) << "the quit did not wait for its answer";
  melvar::host::Application::shared().finishPendingTermination();
  EXPECT_EQ(calls(), (std::vector<std::string>{"tick(1)", "save"}));
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_GE(readings[1].received, 1000u) << "the reading holds every byte up to the quit";
  EXPECT_EQ(exitStatus, std::optional<int>(0));
  melvar::host::Application::shared().setDelegate(nullptr);
}

}  // namespace
}  // namespace melvar::testing
