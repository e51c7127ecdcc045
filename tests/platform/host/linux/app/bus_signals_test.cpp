// The host's listeners on real buses: private dbus-daemons and services written here. The meter
// side runs in this process on the main run loop; the services run on threads of their own.
#include "platform/host/linux/app/bus_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/host/app/defaults_store.h"
#include "platform/host/app/notification_center.h"
#include "platform/host/app/process_info.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/app/status_bar.h"
#include "platform/host/linux/app/power_profiles.h"
#include "platform/host/linux/app/sleep_watch.h"
#include "platform/host/services.h"
#include "platform/ui/melvar_app.h"
#include "platform/ui/settings_rules.h"
#include "tests/platform/host/linux/app/bus_fixture.h"
#include "tests/support/fake_core.h"

namespace melvar::bus_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWill = host::kWorkspaceWillSleepNotification;
constexpr const char* kWake = host::kWorkspaceDidWakeNotification;
constexpr const char* kScreensSleep = host::kWorkspaceScreensDidSleepNotification;
constexpr const char* kScreensWake = host::kWorkspaceScreensDidWakeNotification;

struct Recorder : host::Responder {
  std::vector<std::string> heard;
  std::function<void(const std::string&)> during;
  bool perform(std::string_view, host::Object* sender) override {
    auto* n = dynamic_cast<host::Notification*>(sender);
    heard.push_back(n != nullptr ? n->name() : "?");
    if (during) during(heard.back());
    return true;
  }
};

class BusSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_test::haveProgram("dbus-daemon"))
      GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs dbus)";
    ASSERT_TRUE(system_.start());
    ASSERT_TRUE(session_.start());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", system_.address().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", session_.address().c_str(), 1);
    for (const char* name : {kWill, kWake, kScreensSleep, kScreensWake}) {
      center_.addObserver(&recorder_, "note:", name);
    }
    host::NotificationCenter::defaultCenter().addObserver(
        &power_, "powerChanged:", host::kPowerStateDidChangeNotification);
    // No platform profile at first: without the service's word the mode is off.
    useServices();
    host::ProcessInfo::shared().checkPowerState();
  }

  void TearDown() override {
    signals_.reset();
    host::NotificationCenter::defaultCenter().removeObserver(&power_);
    installed_.reset();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // The Linux host's services with the platform profile at the test's path, settings in
  // memory.
  void useServices() {
    host::Services services = host::systemServices();
    const std::string path = profile_.string();
    services.lowPowerMode = [path] { return host::lowPowerModeNow(path); };
    services.defaultsStore = &store_;
    installed_.reset();
    installed_ = std::make_unique<host::ServicesOverride>(std::move(services));
  }

  void startMeter() { signals_ = std::make_unique<host::BusSignals>(watch_, center_); }
  // Runs the main loop until `done`.
  bool until(const std::function<bool()>& done) {
    return waitFor(done, [] { host::RunLoop::main().runOnce(0.02); });
  }
  // Runs the main loop for a while, for things that must not happen.
  void settle() {
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) host::RunLoop::main().runOnce(0.02);
  }
  std::vector<std::string> heard() const { return recorder_.heard; }

  desktop_test::TempHome home_;
  PrivateBus system_{home_.path(), "system"};
  PrivateBus session_{home_.path(), "session"};
  host::NotificationCenter center_;
  Recorder recorder_;
  Recorder power_;
  double gap_ = 10;
  host::SleepWatch watch_{[this] { return gap_; }, &center_};
  std::unique_ptr<host::BusSignals> signals_;
  fs::path profile_ = home_.path() / "platform_profile";
  host::MemoryDefaultsStore store_;
  std::unique_ptr<host::ServicesOverride> installed_;
};

TEST_F(BusSignalsTest, SleepIsHeldUntilTheWillSleepHandlersRanAndANewLockIsTakenOnWake) {
  FakeLogind logind(system_.address());
  ASSERT_TRUE(logind.start());
  startMeter();
  ASSERT_TRUE(until([&] { return signals_->holdsSleepLock(); }));
  ASSERT_EQ(logind.inhibits().size(), 1u);
  const auto first = logind.inhibits().front();
  EXPECT_EQ(first.args[0], "sleep");
  EXPECT_EQ(first.args[1], "vostrel");
  EXPECT_EQ(first.args[3], "delay");

  bool heldDuringHandler = false;
  recorder_.during = [&](const std::string& name) {
    if (name == kWill) heldDuringHandler = !logind.lastLockReleased();
  };
  logind.prepareForSleep(true);
  ASSERT_TRUE(until([&] { return logind.lastLockReleased(); }));
  EXPECT_TRUE(heldDuringHandler) << "the lock went before the handlers ran";
  EXPECT_EQ(heard(), std::vector<std::string>{kWill});

  // The suspend leaves its gap in the clocks; the announced sleep is not counted twice.
  gap_ += 3600;
  settle();
  EXPECT_FALSE(watch_.check());
  logind.prepareForSleep(false);
  ASSERT_TRUE(until([&] { return logind.inhibits().size() == 2 && signals_->holdsSleepLock(); }));
  EXPECT_EQ(heard(), (std::vector<std::string>{kWill, kWake}));
  EXPECT_FALSE(watch_.check());

  // A later sleep that logind did not announce is still seen, once.
  gap_ += 60;
  EXPECT_TRUE(watch_.check());
  EXPECT_EQ(heard(), (std::vector<std::string>{kWill, kWake, kWill, kWake}));
}

// A will-sleep handler that must wait for something (a long dump) keeps the hold on the sleep:
// the lock goes when it lets go of the hold, not when the handler returns. Outside the notice
// there is no hold to take.
TEST_F(BusSignalsTest, AHandlerThatKeepsTheSleepHoldKeepsTheLockUntilItLetsGo) {
  FakeLogind logind(system_.address());
  ASSERT_TRUE(logind.start());
  startMeter();
  ASSERT_TRUE(until([&] { return signals_->holdsSleepLock(); }));
  EXPECT_EQ(host::Workspace::shared().sleepHold(), nullptr);
  std::shared_ptr<const void> kept;
  recorder_.during = [&](const std::string& name) {
    if (name == kWill) kept = host::Workspace::shared().sleepHold();
  };
  logind.prepareForSleep(true);
  ASSERT_TRUE(until([&] { return kept != nullptr; }));
  EXPECT_EQ(host::Workspace::shared().sleepHold(), nullptr) << "the hold outlived the notice";
  settle();
  EXPECT_FALSE(logind.lastLockReleased()) << "the lock went while the hold was kept";
  kept.reset();
  EXPECT_TRUE(until([&] { return logind.lastLockReleased(); }));
}

TEST_F(BusSignalsTest, SignalsFromSendersThatDoNotOwnTheNameAreIgnored) {
  FakeLogind logind(system_.address());
  ASSERT_TRUE(logind.start());
  FakeScreenSaver saver(session_.address(), "org.freedesktop.ScreenSaver",
                        "/org/freedesktop/ScreenSaver");
  ASSERT_TRUE(saver.start());
  startMeter();
  ASSERT_TRUE(until([&] { return signals_->holdsSleepLock(); }));
  const std::string meter = logind.inhibits().front().sender;

  ServiceThread rogueSystem(system_.address());
  ServiceThread rogueSession(session_.address());
  for (const std::string& to : {std::string(), meter}) {
    rogueSystem.emit(FakeLogind::kPath, FakeLogind::kManager, "PrepareForSleep",
                     g_variant_new("(b)", TRUE), to);
    rogueSystem.emit("/org/freedesktop/UPower/PowerProfiles", "org.freedesktop.DBus.Properties",
                     "PropertiesChanged",
                     g_variant_new_parsed("('org.freedesktop.UPower.PowerProfiles', "
                                          "{'ActiveProfile': <'power-saver'>}, @as [])"),
                     to);
  }
  // The session's connection has another unique name; only broadcasts reach the meter there.
  rogueSession.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                    g_variant_new("(b)", TRUE));
  settle();
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(signals_->holdsSleepLock());
  EXPECT_FALSE(logind.lastLockReleased());
  EXPECT_FALSE(host::ProcessInfo::shared().isLowPowerModeEnabled());

  // The owner itself is heard.
  saver.setActive(true);
  ASSERT_TRUE(until([&] { return !heard().empty(); }));
  EXPECT_EQ(heard(), std::vector<std::string>{kScreensSleep});
}

TEST_F(BusSignalsTest, ScreenSaversPostScreensSleepAndWake) {
  // GNOME's is active already when the meter starts.
  FakeScreenSaver gnome(session_.address(), "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver");
  ASSERT_TRUE(gnome.start(/*active=*/true));
  startMeter();
  ASSERT_TRUE(until([&] { return heard().size() == 1; }));
  EXPECT_EQ(heard(), std::vector<std::string>{kScreensSleep});
  gnome.setActive(false);
  ASSERT_TRUE(until([&] { return heard().size() == 2; }));

  FakeScreenSaver freedesktop(session_.address(), "org.freedesktop.ScreenSaver",
                              "/org/freedesktop/ScreenSaver");
  ASSERT_TRUE(freedesktop.start());
  freedesktop.setActive(true);
  ASSERT_TRUE(until([&] { return heard().size() == 3; }));
  freedesktop.setActive(true);  // no news
  gnome.setActive(true);        // still asleep: both active
  settle();
  EXPECT_EQ(heard().size(), 3u);
  freedesktop.setActive(false);
  gnome.setActive(false);
  ASSERT_TRUE(until([&] { return heard().size() == 4; }));
  EXPECT_EQ(heard(),
            (std::vector<std::string>{kScreensSleep, kScreensWake, kScreensSleep, kScreensWake}));

  // A screen saver that goes away while active leaves the screens awake, not stuck asleep.
  gnome.setActive(true);
  ASSERT_TRUE(until([&] { return heard().size() == 5; }));
  session_.stop();
  ASSERT_TRUE(until([&] { return heard().size() == 6; }));
  EXPECT_EQ(heard().back(), kScreensWake);
}

TEST_F(BusSignalsTest, PowerSaverProfileIsLowPowerModeAndChangesPostAtOnce) {
  FakePowerProfiles profiles(system_.address(), "org.freedesktop.UPower.PowerProfiles",
                             "/org/freedesktop/UPower/PowerProfiles");
  ASSERT_TRUE(profiles.start("power-saver"));
  startMeter();
  ASSERT_TRUE(until([&] { return host::ProcessInfo::shared().isLowPowerModeEnabled(); }));
  EXPECT_EQ(power_.heard.size(), 1u);
  profiles.change("balanced");
  ASSERT_TRUE(until([&] { return power_.heard.size() == 2; }));
  EXPECT_FALSE(host::ProcessInfo::shared().isLowPowerModeEnabled());
  profiles.change("performance");
  settle();
  EXPECT_EQ(power_.heard.size(), 2u);  // still not low power: nothing to tell
}

TEST_F(BusSignalsTest, TheOlderServiceNameCountsAndWrongTypesFallBackToThePlatformProfile) {
  std::ofstream(profile_) << "low-power\n";
  host::ProcessInfo::shared().checkPowerState();
  power_.heard.clear();  // the platform profile's own change

  FakePowerProfiles hadess(system_.address(), "net.hadess.PowerProfiles",
                           "/net/hadess/PowerProfiles");
  ASSERT_TRUE(hadess.start("balanced"));
  startMeter();
  ASSERT_TRUE(until([&] { return !host::ProcessInfo::shared().isLowPowerModeEnabled(); }));
  ASSERT_EQ(power_.heard.size(), 1u);

  // A profile that is not a string is no answer: the platform profile decides again.
  hadess.setValue(g_variant_new_int32(3));
  hadess.invalidate();
  ASSERT_TRUE(until([&] { return power_.heard.size() == 2; }));
  EXPECT_TRUE(host::ProcessInfo::shared().isLowPowerModeEnabled());
  hadess.change("balanced");
  ASSERT_TRUE(until([&] { return power_.heard.size() == 3; }));
  EXPECT_FALSE(host::ProcessInfo::shared().isLowPowerModeEnabled());
}

TEST_F(BusSignalsTest, ABusThatGoesAwayAndComesBackIsFollowed) {
  auto logind = std::make_unique<FakeLogind>(system_.address());
  ASSERT_TRUE(logind->start());
  startMeter();
  ASSERT_TRUE(until([&] { return signals_->holdsSleepLock(); }));

  // logind goes away between will-sleep and wake: the meter does not stay asleep.
  logind->prepareForSleep(true);
  ASSERT_TRUE(until([&] { return heard().size() == 1; }));
  logind.reset();
  system_.stop();
  ASSERT_TRUE(until([&] { return heard().size() == 2; }));
  EXPECT_EQ(heard(), (std::vector<std::string>{kWill, kWake}));
  EXPECT_FALSE(signals_->holdsSleepLock());

  // A new bus with a logind that refuses the lock: the sleep is still heard.
  ASSERT_TRUE(system_.start());
  auto refusing = std::make_unique<FakeLogind>(system_.address(), /*refuse=*/true);
  ASSERT_TRUE(refusing->start());
  ASSERT_TRUE(until([&] { return !refusing->inhibits().empty(); }));
  settle();
  EXPECT_FALSE(signals_->holdsSleepLock());
  refusing->prepareForSleep(true);
  refusing->prepareForSleep(false);
  ASSERT_TRUE(until([&] { return heard().size() == 4; }));
  EXPECT_EQ(heard(), (std::vector<std::string>{kWill, kWake, kWill, kWake}));

  // logind restarts on the same bus and grants the lock again.
  refusing.reset();
  FakeLogind again(system_.address());
  ASSERT_TRUE(again.start());
  ASSERT_TRUE(until([&] { return signals_->holdsSleepLock(); }));
}

// The whole way to the refresh timer: the delegate at the 2 s interval gets a 10 s period while
// the profile is "power-saver", and 2 s again when it changes.
TEST_F(BusSignalsTest, PowerSaverStretchesTheRefreshPeriodAndItsEndRestoresIt) {
  testing::fake_core::reset();
  store_.domains[platform::kSettingsDomain]["interval"] = 2;
  platform::appDelegate = std::make_unique<platform::MelvarApp>();
  platform::appDelegate->applicationDidFinishLaunching(host::Application::shared());
  platform::MelvarApp& app = *platform::appDelegate;
  ASSERT_TRUE(app.timer());
  EXPECT_EQ(app.timer()->timeInterval(), 2);

  FakePowerProfiles profiles(system_.address(), "org.freedesktop.UPower.PowerProfiles",
                             "/org/freedesktop/UPower/PowerProfiles");
  ASSERT_TRUE(profiles.start("power-saver"));
  startMeter();
  EXPECT_TRUE(until([&] { return app.timer() && app.timer()->timeInterval() == 10; }));
  profiles.change("balanced");
  EXPECT_TRUE(until([&] { return app.timer() && app.timer()->timeInterval() == 2; }));

  if (app.status()) host::StatusBar::system().removeStatusItem(app.status());
  platform::appDelegate.reset();
  testing::fake_core::reset();
}

// The profile toggled between "power-saver" and "balanced" every 1.5 s for 30 s at the 2 s
// interval, on the loop's clock: every toggle is heard, and the refresh still comes at least once
// per 10 s period.
TEST_F(BusSignalsTest, AFlappingProfileStillLetsTheRefreshFire) {
  double now = 1000;
  host::Services services = host::systemServices();
  const std::string path = profile_.string();
  services.lowPowerMode = [path] { return host::lowPowerModeNow(path); };
  services.defaultsStore = &store_;
  services.uptime = [&now] { return now; };
  installed_.reset();
  installed_ = std::make_unique<host::ServicesOverride>(std::move(services));
  host::ProcessInfo::shared().checkPowerState();  // the baseline of these services
  testing::fake_core::reset();
  store_.domains[platform::kSettingsDomain]["interval"] = 2;
  platform::appDelegate = std::make_unique<platform::MelvarApp>();
  platform::appDelegate->applicationDidFinishLaunching(host::Application::shared());
  platform::MelvarApp& app = *platform::appDelegate;
  FakePowerProfiles profiles(system_.address(), "org.freedesktop.UPower.PowerProfiles",
                             "/org/freedesktop/UPower/PowerProfiles");
  ASSERT_TRUE(profiles.start("power-saver"));
  startMeter();
  // Following the service from here on.
  ASSERT_TRUE(until([&] { return app.timer() && app.timer()->timeInterval() == 10; }));
  std::vector<double> readings;
  testing::fake_core::setHook([&](const std::string& call) {
    if (call == "tick(0)") readings.push_back(now);
  });
  power_.heard.clear();
  for (int change = 1; change <= 20; ++change) {
    // 1.5 s of the loop's time, waking where it asks to.
    const double until_ = now + 1.5;
    while (now < until_) {
      now = std::min(until_, now + host::RunLoop::main().nextWait().value_or(1.5));
      host::RunLoop::main().runOnce(0);
    }
    profiles.change(change % 2 == 1 ? "balanced" : "power-saver");
    ASSERT_TRUE(until([&] { return power_.heard.size() == static_cast<std::size_t>(change); }));
    EXPECT_EQ(app.timer()->timeInterval(), change % 2 == 1 ? 2 : 10);
  }
  testing::fake_core::setHook({});
  ASSERT_GE(readings.size(), 3u);
  double last = 1000;
  for (const double t : readings) {
    EXPECT_LE(t - last, 10) << "a reading at " << t;
    last = t;
  }

  if (app.status()) host::StatusBar::system().removeStatusItem(app.status());
  platform::appDelegate.reset();
  testing::fake_core::reset();
}

}  // namespace
}  // namespace melvar::bus_test
