/*
 * Checks three readings against inputs the tests control: sleep found from a growing clock gap,
 * low power from a profile file, and uptime from the monotonic clock. The sleep tests use a
 * NotificationCenter of their own. The power tests go through the shared ProcessInfo and the
 * default center, so their fixture undoes its registration and its services override after each
 * test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/app/notification_center.h"
#include "platform/host/app/process_info.h"
#include "platform/host/linux/app/low_power_mode.h"
#include "platform/host/linux/app/sleep_watch.h"
#include "platform/host/services.h"
#include "tests/support/notification_recorder.h"

namespace melvar::host {
namespace {

using Recorder = testing::NotificationRecorder;

TEST(SleepWatchTest, GrowingClockGapPostsWillSleepThenDidWake) {
  NotificationCenter center;
  Recorder recorder;
  center.addObserver(&recorder, "sleep:", kWorkspaceWillSleepNotification);
  center.addObserver(&recorder, "wake:", kWorkspaceDidWakeNotification);
  // The watch is built at 40, so that gap is the baseline: 0.3 more is no sleep, 3600 more is one.
  // The lambda reads the variable by reference, so each assignment below is what the next check
  // sees.
  double gap = 40;
  SleepWatch watch([&] { return gap; }, &center);

  gap = 40.3;  // clock drift while awake
  EXPECT_FALSE(watch.check());
  EXPECT_TRUE(recorder.heard.empty());
  gap = 3640;  // an hour in suspend
  EXPECT_TRUE(watch.check());
  EXPECT_EQ(recorder.heard,
            (std::vector<std::string>{"sleep: WorkspaceWillSleep", "wake: WorkspaceDidWake"}));
  EXPECT_FALSE(watch.check());  // counted once
}

TEST(SleepWatchTest, RealClocksShowNoSleepWhileAwake) {
  NotificationCenter center;
  SleepWatch watch({}, &center);
  EXPECT_FALSE(watch.check());
}

class PowerProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vostrel-profile-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path = pattern;
    use(path);
    NotificationCenter::defaultCenter().addObserver(
        &recorder, "powerChanged:", kPowerStateDidChangeNotification);
  }
  void TearDown() override {
    // The default center outlives the fixture, and the recorder is a member of the fixture, so the
    // registration has to end first.
    NotificationCenter::defaultCenter().removeObserver(&recorder);
    installed.reset();
    std::remove(path.c_str());
  }
  void write(const std::string& text) { std::ofstream(path) << text; }
  // Low Power Mode read from the profile file at `profile`.
  void use(const std::string& profile) {
    Services fakes = services();
    fakes.lowPowerMode = [profile] { return platformProfileIsLowPower(profile); };
    // Resetting first ends the old override before the new one is built; a bare assignment would
    // build the new one while the old still stood.
    installed.reset();
    installed = std::make_unique<ServicesOverride>(std::move(fakes));
  }

  std::string path;
  std::unique_ptr<ServicesOverride> installed;
  Recorder recorder;
};

TEST_F(PowerProfile, LowPowerOnlyForTheLowPowerProfile) {
  const std::pair<const char*, bool> cases[] = {
      {"low-power\n", true}, {"balanced\n", false}, {"performance", false}, {"", false}};
  for (const auto& [text, low] : cases) {
    write(text);
    EXPECT_EQ(ProcessInfo::shared().isLowPowerModeEnabled(), low) << text;
  }
  use(path + ".missing");
  EXPECT_FALSE(ProcessInfo::shared().isLowPowerModeEnabled());
}

TEST_F(PowerProfile, NotificationOnlyWhenTheModeChanges) {
  write("balanced\n");
  ProcessInfo::shared().checkPowerState();  // baseline
  ProcessInfo::shared().checkPowerState();
  EXPECT_TRUE(recorder.heard.empty());
  write("low-power\n");
  ProcessInfo::shared().checkPowerState();
  ProcessInfo::shared().checkPowerState();
  write("balanced\n");
  ProcessInfo::shared().checkPowerState();
  // One for balanced to low-power and one for the way back; the repeated checks add none.
  EXPECT_EQ(recorder.heard.size(), 2u);
}

// The uptime is read between two readings of the clock and must lie between them, ends included,
// so no tolerance is needed.
TEST(ProcessInfoTest, UptimeIsTheMonotonicClock) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const double before = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  const double uptime = ProcessInfo::shared().systemUptime();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const double after = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  EXPECT_GE(uptime, before);
  EXPECT_LE(uptime, after);
}

}  // namespace
}  // namespace melvar::host
