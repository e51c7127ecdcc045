/*
 * Checks that notifications reach the right observers, and that a suspend or a change of power
 * profile is turned into them. A recorder registered as observer keeps what it hears as text, so a
 * test compares both content and order. The sleep tests feed a clock gap by hand; the power tests
 * write a temporary profile file and ask for a check. Those power tests work on the shared process
 * info and default center, so their fixture must undo its registration and path after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/app/notification_center.h"
#include "platform/host/app/process_info.h"
#include "platform/host/app/sleep_watch.h"

namespace host {
namespace {

// Each entry is the selector, a space and the notification's name, or "?" when the sender is null
// or no Notification.
struct Recorder : Responder {
  std::vector<std::string> heard;
  bool perform(std::string_view selector, Object* sender) override {
    auto* n = dynamic_cast<Notification*>(sender);
    heard.push_back(std::string(selector) + " " + (n != nullptr ? n->name() : "?"));
    return true;
  }
};

TEST(NotificationCenterTest, ObserversHearTheirNameAndSenderOnly) {
  NotificationCenter center;
  Recorder any;
  Recorder fromOne;
  Object one;
  Object other;
  center.addObserver(&any, "sleep:", kWorkspaceWillSleepNotification);
  // With a sender given, the same name posted by `other` must not arrive, so only the third post
  // below is heard.
  center.addObserver(&fromOne, "wake:", kWorkspaceDidWakeNotification, &one);

  center.post(kWorkspaceWillSleepNotification, &other);
  center.post(kWorkspaceDidWakeNotification, &other);
  center.post(kWorkspaceDidWakeNotification, &one);
  EXPECT_EQ(any.heard, std::vector<std::string>{"sleep: WorkspaceWillSleep"});
  EXPECT_EQ(fromOne.heard, std::vector<std::string>{"wake: WorkspaceDidWake"});

  center.removeObserver(&any);
  center.post(kWorkspaceWillSleepNotification);
  EXPECT_EQ(any.heard.size(), 1u);
}

TEST(SleepWatchTest, GrowingClockGapPostsWillSleepThenDidWake) {
  NotificationCenter center;
  Recorder recorder;
  center.addObserver(&recorder, "sleep:", kWorkspaceWillSleepNotification);
  center.addObserver(&recorder, "wake:", kWorkspaceDidWakeNotification);
  // The watch reads this variable by reference, so each assignment below is what its next check
  // sees: 0.3 more is no sleep, 3599.7 more is one.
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
  // mkstemp fills in the X's in place, so the pattern must be a writable array.
  void SetUp() override {
    char pattern[] = "/tmp/vostrel-profile-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path = pattern;
    ProcessInfo::shared().setPlatformProfilePath(path);
    NotificationCenter::defaultCenter().addObserver(
        &recorder, "powerChanged:", kPowerStateDidChangeNotification);
  }
  // The recorder dies with the fixture while the center lives on, so it must be removed here.
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObserver(&recorder);
    ProcessInfo::shared().setPlatformProfilePath(kPlatformProfilePath);
    std::remove(path.c_str());
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next read.
  void write(const std::string& text) { std::ofstream(path) << text; }

  std::string path;
  Recorder recorder;
};

TEST_F(PowerProfile, LowPowerOnlyForTheLowPowerProfile) {
  const std::pair<const char*, bool> cases[] = {
      {"low-power\n", true}, {"balanced\n", false}, {"performance", false}, {"", false}};
  for (const auto& [text, low] : cases) {
    write(text);
    EXPECT_EQ(ProcessInfo::shared().isLowPowerModeEnabled(), low) << text;
  }
  ProcessInfo::shared().setPlatformProfilePath(path + ".missing");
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
  // Five checks but two changes, to low-power and back.
  EXPECT_EQ(recorder.heard.size(), 2u);
}

TEST(ProcessInfoTest, UptimeIsTheMonotonicClock) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The uptime must lie between two readings of the same clock, converted alike: 12 s and
  // 500000000 ns give 12.5.
  const double before = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  const double uptime = ProcessInfo::shared().systemUptime();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const double after = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  EXPECT_GE(uptime, before);
  EXPECT_LE(uptime, after);
}

}  // namespace
}  // namespace host
