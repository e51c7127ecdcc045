// The executable built on the stub host, run as a user would: everything the system would
// provide is unavailable, and the meter says so and still runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using melvar::testing::MeterProcess;
using melvar::testing::TempFolder;
using namespace std::chrono_literals;

int exitStatus(const std::optional<int>& status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(StubHost, SamplePrintsTheCounterErrorAndFails) {
  TempFolder home("vostrel-stub");
  MeterProcess meter(home.path());
  ASSERT_TRUE(meter.start({MELVAR_BINARY, "-sample"}));
  // The meter retries for about 25 seconds before it gives up.
  EXPECT_EQ(exitStatus(meter.waitEnd(120s)), 1);
  EXPECT_EQ(meter.out(), "");
  EXPECT_EQ(meter.err(), "не удалось прочитать сетевые счётчики (код 2)\n");
}

TEST(StubHost, LoginStatusIsUnsupported) {
  TempFolder home("vostrel-stub");
  MeterProcess meter(home.path());
  ASSERT_TRUE(meter.start({MELVAR_BINARY, "-login-status"}));
  EXPECT_EQ(exitStatus(meter.waitEnd()), 0);
  EXPECT_EQ(meter.out(), "unsupported\n");
}

// True once the main thread blocks SIGTERM, that is once the quit watcher is in place.
bool quitWatcherReady(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigBlk:")) continue;
    return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
  }
  return false;
}

TEST(StubHost, ApplicationRunsHeadlessAndQuitsOnSigterm) {
  TempFolder home("vostrel-stub");
  MeterProcess meter(home.path());
  ASSERT_TRUE(meter.start({MELVAR_BINARY}));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!quitWatcherReady(meter.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(quitWatcherReady(meter.pid()));
  // Still running after its launch reading.
  EXPECT_FALSE(meter.waitEnd(300ms));
  ASSERT_TRUE(meter.signal(SIGTERM));
  EXPECT_EQ(exitStatus(meter.waitEnd()), 0);
  EXPECT_EQ(meter.out(), "");
  EXPECT_EQ(meter.err(), "");
}

}  // namespace
