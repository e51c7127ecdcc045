/*
 * Drives applicationMode() against the fake platform, whose run hook takes the place of the event
 * loop, so checks can be made both inside the loop and after it has returned. The fixture points
 * XDG_CONFIG_HOME at a scratch directory, and the usage file is expected below it. Signals are
 * real ones sent to this process, so they must be blocked before the hook starts.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/core/core_fixture.h"

namespace melvar::core {
namespace {

using namespace std::chrono_literals;
using testing::CoreTest;
using testing::TempDir;

bool blockedHere(int signal) {
  sigset_t mask;
  // With a null new set this only reads the calling thread's mask, and SIG_BLOCK has no effect.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

bool pending(int signal) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, signal) == 1;
}

class ApplicationModeTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    CoreTest::TearDown();
  }
  TempDir home;
};

TEST_F(ApplicationModeTest, FirstSignalRequestsQuitOnceSecondIsDropped) {
  const int quitting[] = {SIGTERM, SIGINT, SIGHUP};
  for (int signal : quitting) {
    SCOPED_TRACE(signal);
    melvar::testing::fake_platform::reset();
    melvar::testing::fake_platform::platform().run = [&] {
      EXPECT_EQ(usagePath, home.path + "/Melvar/usage.json");
      // Threads started by the event loop must never be chosen to take the signals.
      bool blockedInLoopThread = false;
      // A new thread inherits the mask of the thread that creates it, so this one shows what the
      // loop's own threads would get.
      std::thread([&] {
        blockedInLoopThread = blockedHere(SIGINT) && blockedHere(SIGTERM) && blockedHere(SIGHUP);
      }).join();
      EXPECT_TRUE(blockedInLoopThread);
      kill(getpid(), signal);
      // Waiting here makes sure the first signal has been taken. A standard signal sent again
      // while still pending would merge with it and prove nothing.
      ASSERT_TRUE(melvar::testing::fake_platform::waitForQuitRequests(1, 20s));
      for (int other : quitting) kill(getpid(), other);
    };
    applicationMode();
    // Still alive: the queued signals were dropped, not delivered with their default action.
    EXPECT_EQ(melvar::testing::fake_platform::quitRequests(), 1);
    for (int other : quitting) {
      EXPECT_FALSE(pending(other)) << other;
      EXPECT_FALSE(blockedHere(other)) << other;
    }
  }
}

TEST_F(ApplicationModeTest, LoopEndingWithoutSignalAsksNothing) {
  melvar::testing::fake_platform::platform().run = [] {};
  applicationMode();
  EXPECT_EQ(melvar::testing::fake_platform::quitRequests(), 0);
  EXPECT_FALSE(blockedHere(SIGTERM));
}

TEST_F(ApplicationModeTest, UnreadableUsageFileLeavesTheAppRunningWithSavingOff) {
  // A directory at the file's path makes reading fail even for root, which removed permissions
  // would not.
  std::filesystem::create_directories(home.path + "/Melvar/usage.json");
  bool ran = false;
  melvar::testing::fake_platform::platform().run = [&] {
    ran = true;
    EXPECT_EQ(usagePath, "");
    EXPECT_TRUE(problemText.starts_with("Ошибка чтения статистики: ")) << problemText;
  };
  applicationMode();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace melvar::core
