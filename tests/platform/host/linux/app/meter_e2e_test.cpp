// The built meter on private buses: the reset reading and the save come before logind lets the
// system sleep, and no refresh runs while the system or the screens sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/platform/host/linux/app/bus_fixture.h"

namespace melvar::bus_test {
namespace {

using namespace std::chrono_literals;

class MeterOnBuses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_test::haveProgram("dbus-daemon"))
      GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs dbus)";
    ASSERT_TRUE(system_.start());
    ASSERT_TRUE(session_.start());
    fs::create_directories(home_.path() / ".config");
    std::ofstream(home_.path() / ".config" / "local.vostrel.app.json")
        << R"({"interval":2,"layoutVersion":2,"showSpeed":true})";
  }

  void startMeter() {
    ASSERT_TRUE(meter_.start(
        {MELVAR_BINARY, "-diagnostics", home_.diagnostics().string()},
        {"HOME=" + home_.path().string(), "DBUS_SYSTEM_BUS_ADDRESS=" + system_.address(),
         "DBUS_SESSION_BUS_ADDRESS=" + session_.address(), "VOSTREL_FRONT=headless"},
        home_.log(), {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}));
  }
  size_t records() const { return home_.records().size(); }
  // Long enough for two refreshes at the 2 s interval; none may come while asleep.
  void waitOutTwoPeriods() const { std::this_thread::sleep_for(5s); }
  // Within 20 s, the records stand still for as long as two refreshes take.
  bool quietForTwoPeriods() const {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    size_t count = records();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(100ms);
      if (records() != count) {
        count = records();
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= 5s) {
        return true;
      }
    }
    return false;
  }

  void TearDown() override {
    meter_.kill();
    system_.stop();
    session_.stop();
  }

  desktop_test::TempHome home_;
  PrivateBus system_{home_.path(), "system"};
  PrivateBus session_{home_.path(), "session"};
  Child meter_;
};

TEST_F(MeterOnBuses, SavesBeforeSleepAndStaysStillUntilTheSystemAndTheScreensWake) {
  FakeLogind logind(system_.address());
  ASSERT_TRUE(logind.start());
  FakeScreenSaver saver(session_.address(), "org.freedesktop.ScreenSaver",
                        "/org/freedesktop/ScreenSaver");
  ASSERT_TRUE(saver.start());
  startMeter();
  ASSERT_TRUE(waitFor([&] { return logind.inhibits().size() == 1 && records() >= 1; }))
      << readFile(home_.log());
  EXPECT_EQ(logind.inhibits()[0].args[3], "delay");
  ASSERT_FALSE(fs::exists(home_.usageFile())) << "saved before any sleep: nothing to tell apart";

  logind.prepareForSleep(true);
  ASSERT_TRUE(waitFor([&] { return logind.lastLockReleased(); }, {}, 10s));
  // The lock goes only after the save.
  EXPECT_TRUE(fs::exists(home_.usageFile()));
  const size_t asleep = records();
  waitOutTwoPeriods();
  EXPECT_EQ(records(), asleep) << "a refresh ran while the system slept";

  logind.prepareForSleep(false);
  ASSERT_TRUE(waitFor([&] { return records() > asleep; }));
  EXPECT_TRUE(waitFor([&] { return logind.inhibits().size() == 2; }));
  ASSERT_TRUE(waitFor([&] { return records() >= asleep + 3; })) << "the timer did not restart";

  // The screen-sleep reading has no moment the test can see, so a timer firing may still come
  // just before it; after that, readings stop.
  saver.setActive(true);
  ASSERT_TRUE(quietForTwoPeriods()) << "refreshes went on while the screens slept";
  const size_t dark = records();
  saver.setActive(false);
  ASSERT_TRUE(waitFor([&] { return records() > dark; }));
  EXPECT_TRUE(waitFor([&] { return records() >= dark + 3; })) << "the timer did not restart";
  EXPECT_TRUE(meter_.running());
}

// Where no bus answers at all, the meter counts as before.
TEST_F(MeterOnBuses, CountsWithNoBusAtAll) {
  system_.stop();
  session_.stop();
  startMeter();
  EXPECT_TRUE(waitFor([&] { return records() >= 2; })) << readFile(home_.log());
  EXPECT_TRUE(meter_.running());
}

}  // namespace
}  // namespace melvar::bus_test
