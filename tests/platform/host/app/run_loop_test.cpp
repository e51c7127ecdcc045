#include "platform/host/app/run_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace melvar::host {
namespace {

class FakeClockLoop : public ::testing::Test {
 protected:
  double now = 100;
  RunLoop loop{[this] { return now; }};

  std::shared_ptr<Timer> counting(double interval, int& fired, bool repeats = true) {
    return Timer::make(
        interval, [&fired](Timer&) { ++fired; }, repeats);
  }
};

TEST_F(FakeClockLoop, RepeatingTimerFiresEachPeriodAndSkipsMissedFirings) {
  int fired = 0;
  auto timer = counting(5, fired);
  timer->setTolerance(1.25);
  loop.addTimer(timer, RunLoopMode::Common);

  loop.runOnce(0);
  EXPECT_EQ(fired, 0);
  // Alone, it is due at its fire date: the tolerance is room to share a wake-up, not a delay.
  ASSERT_TRUE(loop.nextWait().has_value());
  EXPECT_DOUBLE_EQ(*loop.nextWait(), 5);

  now = 104.9;
  loop.runOnce(0);
  EXPECT_EQ(fired, 0);
  now = 105;
  loop.runOnce(0);
  EXPECT_EQ(fired, 1);
  EXPECT_DOUBLE_EQ(*timer->fireDate(), 110);

  // Asleep through several periods: one firing, and the phase stays on the original grid.
  now = 127;
  loop.runOnce(0);
  EXPECT_EQ(fired, 2);
  EXPECT_DOUBLE_EQ(*timer->fireDate(), 130);
}

TEST_F(FakeClockLoop, TimersWhoseWindowIsOpenFireInTheSameWakeUp) {
  int a = 0;
  int b = 0;
  auto lenient = counting(5, a);
  lenient->setTolerance(2);
  auto strict = counting(6, b);
  loop.addTimer(lenient, RunLoopMode::Common);
  loop.addTimer(strict, RunLoopMode::Common);

  EXPECT_DOUBLE_EQ(*loop.nextWait(), 6);  // the strict timer's deadline
  now = 106;
  loop.runOnce(0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

// The refresh timer as the application runs it: the power check beside it, and every wake-up
// costing a few milliseconds (poll's rounding, the wake hooks). At each interval the first firing
// comes one interval after the timer was added and every later one stays on that grid, never
// drifting later; the check still never wakes the loop more often than about every 7.5 s.
TEST_F(FakeClockLoop, RefreshTimerStaysOnItsGridBesideTheTolerantPowerCheck) {
  constexpr double kWakeCost = 0.007;
  for (double interval : {2.0, 5.0, 10.0, 30.0}) {
    SCOPED_TRACE(interval);
    now = 100;
    RunLoop app{[this] { return now; }};
    std::vector<double> firings;
    auto timer = Timer::make(
        interval, [&](Timer&) { firings.push_back(now); }, true);
    timer->setTolerance(interval / 4);
    app.addTimer(timer, RunLoopMode::Common);
    std::vector<double> checks;
    app.addPeriodicCheck(
        5, [&] { checks.push_back(now); }, 2.5);
    app.addWakeHook([this] { now += kWakeCost; });
    int wakeUps = 0;
    while (firings.size() < 40) {
      now += *app.nextWait();
      app.runOnce(0);
      ++wakeUps;
    }
    for (std::size_t k = 0; k < firings.size(); ++k) {
      const double due = 100 + interval * static_cast<double>(k + 1);
      EXPECT_NEAR(firings[k], due + kWakeCost, 1e-9) << "firing " << k;
    }
    for (std::size_t k = 1; k < checks.size(); ++k) {
      EXPECT_GE(checks[k] - checks[k - 1], 5);
      EXPECT_LE(checks[k] - checks[k - 1], 7.5 + 2 * kWakeCost);
    }
    // One wake-up per firing, plus one for the check alone when no firing came in its window.
    EXPECT_LE(wakeUps, 40 + static_cast<int>((now - 100) / 7.5) + 1);
  }
}

// A bus that stays away is tried again after growing pauses, each a one-shot timer that yields,
// with a whole pause of room, as the bus link arms them. At every interval the refresh still fires
// on its own date (a retry inside its tolerance must not pull it later), each retry comes within
// its room, and once the room reaches the interval every retry rides on a refresh's wake-up.
TEST_F(FakeClockLoop, RetriesYieldToTheRefreshAndRideOnItsWakeUps) {
  constexpr double kWakeCost = 1.0 / 128;  // a binary fraction: the sums below stay exact
  for (double interval : {2.0, 5.0, 10.0, 30.0}) {
    SCOPED_TRACE(interval);
    now = 100;
    RunLoop app{[this] { return now; }};
    app.addWakeHook([this] { now += kWakeCost; });
    std::vector<double> firings;
    auto refresh = Timer::make(
        interval, [&](Timer&) { firings.push_back(now); }, true);
    refresh->setTolerance(interval / 4);
    // Half a period in: the first retries fall inside the refresh's tolerance.
    now = 100 - interval / 2;
    app.addTimer(refresh, RunLoopMode::Common);
    now = 100;
    struct Retry {
      double due;
      double room;
      double fired = -1;
    };
    std::vector<Retry> retries;
    std::vector<std::shared_ptr<Timer>> armed;
    double pause = 1;
    std::function<void()> arm = [&] {
      const std::size_t index = retries.size();
      auto retry = Timer::make(
          pause,
          [&, index](Timer&) {
            retries[index].fired = now;
            arm();
          },
          false);
      retry->setTolerance(pause);
      retry->setYields(true);
      app.addTimer(retry, RunLoopMode::Common);
      retries.push_back({*retry->fireDate(), pause});
      armed.push_back(retry);
      pause = std::min(pause * 2, 30.0);
    };
    arm();
    while (firings.size() < 40) {
      now += *app.nextWait();
      app.runOnce(0);
    }
    for (std::size_t k = 0; k < firings.size(); ++k) {
      const double due = 100 + interval / 2 + interval * static_cast<double>(k);
      EXPECT_NEAR(firings[k], due + kWakeCost, 1e-9) << "firing " << k;
    }
    int rode = 0;
    for (const Retry& retry : retries) {
      if (retry.fired < 0) continue;
      EXPECT_GE(retry.fired, retry.due);
      EXPECT_LE(retry.fired, retry.due + retry.room + kWakeCost);
      const bool onARefresh =
          std::find(firings.begin(), firings.end(), retry.fired) != firings.end();
      if (retry.room >= interval) {
        EXPECT_TRUE(onARefresh) << "a retry due at " << retry.due << " woke the loop alone";
      }
      rode += onARefresh ? 1 : 0;
    }
    EXPECT_GT(rode, 0);
  }
}

// Nothing else wakes the loop: a yielding timer comes at the end of its room, not before.
TEST_F(FakeClockLoop, AYieldingTimerAloneWaitsOutItsTolerance) {
  int fired = 0;
  auto retry = counting(4, fired, /*repeats=*/false);
  retry->setTolerance(3);
  retry->setYields(true);
  loop.addTimer(retry, RunLoopMode::Common);
  EXPECT_DOUBLE_EQ(*loop.nextWait(), 7);
  now = 106;
  loop.runOnce(0);  // another wake-up within its room: it rides on that one
  EXPECT_EQ(fired, 1);
}

// A refresh posts a task as it ends (the title handed back): it runs in the timer's own wake-up,
// not in one more turn of the loop. A task that posts itself again still leaves the loop.
TEST_F(FakeClockLoop, TasksATimerPostsRunInItsWakeUpButOnlyOnce) {
  int handedBack = 0;
  int again = 0;
  std::function<void()> repost = [&] {
    ++again;
    loop.post(repost);
  };
  auto refresh = Timer::make(
      2,
      [&](Timer&) {
        loop.post([&] { ++handedBack; });
        if (again == 0) loop.post(repost);
      },
      true);
  loop.addTimer(refresh, RunLoopMode::Common);
  now = 102;
  loop.runOnce(0);
  EXPECT_EQ(handedBack, 1);
  EXPECT_EQ(again, 1);  // and its repost waits for the next wake-up
}

TEST_F(FakeClockLoop, InvalidatedAndOneShotTimersStopFiring) {
  int once = 0;
  int never = 0;
  auto oneShot = counting(1, once, /*repeats=*/false);
  auto dropped = counting(1, never);
  loop.addTimer(oneShot, RunLoopMode::Common);
  loop.addTimer(dropped, RunLoopMode::Common);
  dropped->invalidate();

  for (int i = 1; i <= 3; ++i) {
    now = 100 + i;
    loop.runOnce(0);
  }
  EXPECT_EQ(once, 1);
  EXPECT_EQ(never, 0);
  EXPECT_FALSE(oneShot->isValid());
  EXPECT_TRUE(loop.timers().empty());
  EXPECT_FALSE(loop.nextWait().has_value());
}

TEST_F(FakeClockLoop, OnlyCommonModeTimersFireWhileAMenuTracks) {
  int common = 0;
  int plain = 0;
  loop.addTimer(counting(1, common), RunLoopMode::Common);
  loop.addTimer(counting(1, plain), RunLoopMode::Default);
  loop.setCurrentMode(RunLoopMode::EventTracking);
  now = 101;
  loop.runOnce(0);
  EXPECT_EQ(common, 1);
  EXPECT_EQ(plain, 0);

  loop.setCurrentMode(RunLoopMode::Default);
  now = 102;
  loop.runOnce(0);
  EXPECT_EQ(plain, 1);
}

TEST_F(FakeClockLoop, TimerSendsItsSelectorToItsTarget) {
  struct Target : Responder {
    std::vector<std::string> got;
    Object* sender = nullptr;
    bool perform(std::string_view selector, Object* from) override {
      got.emplace_back(selector);
      sender = from;
      return true;
    }
  } target;
  auto timer = Timer::make(2, &target, "tick:", true);
  loop.addTimer(timer, RunLoopMode::Common);
  now = 102;
  loop.runOnce(0);
  EXPECT_EQ(target.got, std::vector<std::string>{"tick:"});
  EXPECT_EQ(target.sender, timer.get());
}

TEST_F(FakeClockLoop, PeriodicChecksRunOnTheirIntervalAndBoundTheWait) {
  int checks = 0;
  loop.addPeriodicCheck(5, [&] { ++checks; });
  EXPECT_DOUBLE_EQ(*loop.nextWait(), 5);
  now = 103;
  loop.runOnce(0);
  EXPECT_EQ(checks, 0);
  now = 105;
  loop.runOnce(0);
  EXPECT_EQ(checks, 1);
}

// A check with a tolerance never wakes the loop by itself while a timer wakes it often enough:
// each wake-up the loop asks for is a timer's, and the check still runs about on its interval.
TEST_F(FakeClockLoop, TolerantCheckRunsInTheTimersWakeUps) {
  int fired = 0;
  std::vector<double> checkTimes;
  auto timer = counting(2, fired);
  timer->setTolerance(0.5);
  loop.addTimer(timer, RunLoopMode::Common);
  loop.addPeriodicCheck(
      5, [&] { checkTimes.push_back(now); }, 2.5);
  int wakeUps = 0;
  while (now < 160) {
    now += *loop.nextWait();
    const int before = fired;
    loop.runOnce(0);
    ++wakeUps;
    EXPECT_EQ(fired, before + 1) << "a wake-up at " << now << " fired no timer";
  }
  EXPECT_EQ(wakeUps, fired);
  ASSERT_GE(checkTimes.size(), 7u);
  double last = 100;
  for (const double t : checkTimes) {
    EXPECT_GE(t - last, 5);
    EXPECT_LE(t - last, 7.5);
    last = t;
  }

  // Alone, it wakes the loop at the end of its tolerance.
  timer->invalidate();
  loop.runOnce(0);
  EXPECT_DOUBLE_EQ(*loop.nextWait(), last + 7.5 - now);
}

TEST_F(FakeClockLoop, WakeHooksRunBeforeDueTimersSoASleepNoticeCanStopThem) {
  // As after a suspend: the wake-up that notices the sleep is also the one a timer is due in.
  int fired = 0;
  auto timer = counting(5, fired);
  loop.addTimer(timer, RunLoopMode::Common);
  loop.addWakeHook([&] { timer->invalidate(); });
  now = 105;
  loop.runOnce(0);
  EXPECT_EQ(fired, 0);
}

// Real clock from here on: these prove that poll() really wakes up.
TEST(RunLoopWakeUp, TaskPostedFromAnotherThreadWakesAWaitingLoop) {
  RunLoop loop;
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    loop.post([&] {
      ran = true;
      loop.stop();
    });
  });
  loop.run();  // returns only once the posted task ran; the test's time-out bounds it
  poster.join();
  EXPECT_TRUE(ran);
}

TEST(RunLoopWakeUp, TasksPostedBeforeTheLoopRunsWaitForItInOrder) {
  RunLoop loop;
  std::vector<int> order;
  loop.post([&] { order.push_back(1); });
  loop.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  loop.post([&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RunLoopWakeUp, ShortRealTimerFires) {
  RunLoop loop;
  int fired = 0;
  auto timer = Timer::make(
      0.02,
      [&](Timer&) {
        if (++fired == 2) loop.stop();
      },
      true);
  loop.addTimer(timer, RunLoopMode::Common);
  loop.run();
  EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace melvar::host
