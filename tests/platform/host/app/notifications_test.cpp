/*
 * Checks that a posted notification reaches the observers registered for its name and, where one
 * was given, its sender, and stops reaching them after removal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/app/notification_center.h"
#include "tests/support/notification_recorder.h"

namespace melvar::host {
namespace {

using Recorder = testing::NotificationRecorder;

TEST(NotificationCenterTest, ObserversHearTheirNameAndSenderOnly) {
  NotificationCenter center;
  Recorder any;
  Recorder fromOne;
  Object one;
  Object other;
  // Registered without a sender, so the post from other is heard.
  center.addObserver(&any, "sleep:", kWorkspaceWillSleepNotification);
  center.addObserver(&fromOne, "wake:", kWorkspaceDidWakeNotification, &one);

  center.post(kWorkspaceWillSleepNotification, &other);
  // Right name but wrong sender: fromOne must hear only the next post.
  center.post(kWorkspaceDidWakeNotification, &other);
  center.post(kWorkspaceDidWakeNotification, &one);
  EXPECT_EQ(any.heard, std::vector<std::string>{"sleep: WorkspaceWillSleep"});
  EXPECT_EQ(fromOne.heard, std::vector<std::string>{"wake: WorkspaceDidWake"});

  center.removeObserver(&any);
  center.post(kWorkspaceWillSleepNotification);
  EXPECT_EQ(any.heard.size(), 1u);
}

}  // namespace
}  // namespace melvar::host
