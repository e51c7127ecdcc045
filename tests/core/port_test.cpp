// The plain POSIX pieces of the port are compiled on every system, so the ones another system
// relies on are tested here too.
#include "core/port.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace melvar::core::port {
namespace {

// Blocks SIGUSR1 and SIGUSR2 in the test's thread and restores the mask afterwards.
class BlockedSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    // Blocking must come before any raise(), since the default action of both signals ends the
    // process.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &signals, &previous), 0);
  }
  // A signal still pending here is delivered once the old mask lets it through, so each test must
  // take what it raises.
  void TearDown() override { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

  bool pending(int number) {
    sigset_t set;
    sigemptyset(&set);
    sigpending(&set);
    return sigismember(&set, number) == 1;
  }

  sigset_t signals{};
  sigset_t previous{};
};

TEST_F(BlockedSignals, EachWaitTakesThePendingSignal) {
  using Wait = int (*)(const sigset_t&);
  // The casts give both functions one pointer type, so the port's chosen wait and the POSIX one
  // pass the same checks. A raised signal stays pending because it is blocked, and the wait
  // therefore returns at once.
  for (Wait wait : {Wait(waitForSignal), Wait(posix::sigwaitSignal)}) {
    raise(SIGUSR2);
    EXPECT_EQ(wait(signals), SIGUSR2);
    EXPECT_FALSE(pending(SIGUSR2));
  }
}

TEST_F(BlockedSignals, DiscardingTakesEveryPendingSignalWithoutWaiting) {
  using Discard = void (*)(const sigset_t&);
  for (Discard discard : {Discard(discardPendingSignals), Discard(posix::sigwaitDiscardPending)}) {
    discard(signals);  // nothing pending: returns at once
    raise(SIGUSR1);
    raise(SIGUSR2);
    discard(signals);
    EXPECT_FALSE(pending(SIGUSR1));
    EXPECT_FALSE(pending(SIGUSR2));
  }
}

TEST(PortClock, UptimeNeverGoesBack) {
  std::int64_t last = uptimeNanos();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t next = uptimeNanos();
    // Equal readings are allowed, as two calls can fall within one step of the clock.
    EXPECT_GE(next, last);
    last = next;
  }
}

class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, distinct from an empty one, so that TearDown()
      // removes it instead of setting it to "".
      saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Home, OnlyAnAbsoluteHomeCounts) {
  struct Case {
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/home/u", "/home/u"},   {nullptr, std::nullopt}, {"", std::nullopt},
      {"home/u", std::nullopt}, {"./u", std::nullopt},
  };
  // With this variable gone, the folder has to come from HOME.
  unsetenv("XDG_CONFIG_HOME");
  for (const Case& c : cases) {
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    Expected<std::string> folder = configDirectory();
    if (c.expected) {
      ASSERT_TRUE(folder);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The added slash demands a folder below the home directory and keeps "/home/user"
      // from passing for "/home/u".
      EXPECT_EQ(folder.value().rfind(*c.expected + "/", 0), 0u) << folder.value();
    } else {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error().text, "$HOME is not defined");
    }
  }
}

}  // namespace
}  // namespace melvar::core::port
