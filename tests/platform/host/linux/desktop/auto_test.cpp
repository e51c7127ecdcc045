// The front chosen at start with nothing forced: with a tray on the display and a session bus
// but no watcher the item docks in the tray; when a watcher appears it moves to the bus, and
// when the watcher leaves it docks in the tray again, the meter counting throughout.
#include <gtest/gtest.h>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/session_bus.h"
#include "tests/platform/host/linux/desktop/x_display.h"

namespace melvar::desktop_test {
namespace {

class AutoFront : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveXTools() || !haveProgram("trayer") || !haveProgram("dbus-daemon")) {
      GTEST_SKIP() << "Xvfb, trayer, xwd, xdotool, xwininfo or dbus-daemon is not installed "
                      "(scripts/setup installs them)";
    }
    ASSERT_TRUE(x_.start());
    ASSERT_TRUE(startPrivateBus(bus_, home_, address_));
  }

  void TearDown() override {
    meter_.kill();
    watcher_.reset();
    tray_.kill();
    bus_.kill();
  }

  bool docked() {
    std::istringstream ids(x_.run({"xdotool", "search", "--onlyvisible", "--name", "^vostrel$"}));
    std::string id;
    return static_cast<bool>(std::getline(ids, id)) && !id.empty();
  }

  TempHome home_;
  XDisplay x_{home_};
  Child bus_;
  Child tray_;
  Child meter_;
  std::string address_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(AutoFront, PrefersTheWatcherAndFallsBackToTheTray) {
  ASSERT_TRUE(tray_.start(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
      {"DISPLAY=" + x_.name()}, home_.log()));
  const fs::path log = home_.path() / "meter.log";
  ASSERT_TRUE(meter_.start({MELVAR_BINARY, "-diagnostics", home_.diagnostics().string()},
                           {"HOME=" + home_.path().string(), "DISPLAY=" + x_.name(),
                            "DBUS_SESSION_BUS_ADDRESS=" + address_, "NO_AT_BRIDGE=1"},
                           log, {"VOSTREL_FRONT", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}));
  ASSERT_TRUE(waitFor([&] { return docked(); })) << readFile(log);

  watcher_ = std::make_unique<Watcher>(address_);
  ASSERT_NE(watcher_->bus_, nullptr);
  watcher_->own();
  ASSERT_TRUE(waitFor([&] { return !watcher_->registered.empty(); }, pumpGlib)) << readFile(log);
  ASSERT_TRUE(waitFor([&] { return !docked(); })) << "still in the tray as well";

  watcher_.reset();  // the panel with the watcher quits
  ASSERT_TRUE(waitFor([&] { return docked(); })) << "not back in the tray: " << readFile(log);

  const size_t before = home_.records().size();
  ASSERT_TRUE(waitFor([&] { return home_.records().size() > before; }));
  meter_.terminate();
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(log);
  EXPECT_EQ(readFile(log).find("CRITICAL"), std::string::npos) << readFile(log);
}

}  // namespace
}  // namespace melvar::desktop_test
