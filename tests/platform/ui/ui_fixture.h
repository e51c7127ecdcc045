// Shared set-up for the application tests: the delegate runs against the recording core, an
// in-memory defaults store, a scripted launch-at-login service, a controllable clock for the main
// loop and the graph, a power mode and text widths the test decides, all through the one seam of
// the host services.
#ifndef MELVAR_TESTS_PLATFORM_UI_UI_FIXTURE_H
#define MELVAR_TESTS_PLATFORM_UI_UI_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/app/alert.h"
#include "platform/host/app/defaults_store.h"
#include "platform/host/app/process_info.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/app/status_bar.h"
#include "platform/host/app/user_defaults.h"
#include "platform/host/services.h"
#include "platform/ui/login.h"
#include "platform/ui/melvar_app.h"
#include "platform/ui/settings_rules.h"
#include "platform/ui/status_display.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_login_service.h"

namespace melvar::testing {

using melvar::testing::FakeLoginService;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    melvar::testing::fake_core::reset();
    melvar::host::Alert::clearShownAlerts();
    freshDefaults();
  }

  void TearDown() override {
    if (melvar::platform::appDelegate && melvar::platform::appDelegate->status()) {
      melvar::host::StatusBar::system().removeStatusItem(melvar::platform::appDelegate->status());
    }
    melvar::platform::appDelegate.reset();
    installed.reset();
    melvar::testing::fake_core::reset();
  }

  // The host's services with the fakes of this fixture in place: the scripted login service,
  // the in-memory defaults, the test's clock and power mode, and text widths it decides (the
  // status item's plain titles at 5 points a byte; laid-out titles as the host measures them,
  // unless a test says otherwise through `titleWidth`).
  void installServices() {
    melvar::host::Services fakes = melvar::host::systemServices();
    fakes.loginService = &login;
    fakes.defaultsStore = store.get();
    fakes.uptime = [this] { return now; };
    fakes.lowPowerMode = [this] { return lowPower; };
    fakes.textWidth = [this](const melvar::host::AttributedString& text) {
      if (!text.attributes().paragraph) return text.string().size() * 5.0;
      return titleWidth ? titleWidth(text) : text.size().width;
    };
    fakes.exitProcess = [this](int status) { exitStatus = status; };
    if (statsRuntime != nullptr) fakes.statsRuntime = statsRuntime;
    installed.reset();
    installed = std::make_unique<melvar::host::ServicesOverride>(std::move(fakes));
  }

  // Launches a fresh delegate as the application would.
  melvar::platform::MelvarApp& launch() {
    if (melvar::platform::appDelegate && melvar::platform::appDelegate->status()) {
      melvar::host::StatusBar::system().removeStatusItem(melvar::platform::appDelegate->status());
    }
    melvar::platform::appDelegate =
        std::make_unique<melvar::platform::MelvarApp>([this] { return now; });
    melvar::platform::appDelegate->applicationDidFinishLaunching(
        melvar::host::Application::shared());
    return *melvar::platform::appDelegate;
  }
  melvar::platform::MelvarApp& app() { return *melvar::platform::appDelegate; }
  // Empty defaults; the defaults object reads its store once, as the platform's caches it.
  void freshDefaults() {
    store = std::make_unique<melvar::host::MemoryDefaultsStore>();
    defaults = store.get();
    installServices();
  }
  melvar::host::Menu& menu() { return *app().status()->menu(); }
  melvar::host::MenuItem& modeItem() { return *menu().itemAt(5); }

  void setLowPower(bool on) { lowPower = on; }
  nlohmann::json& domain(const std::string& name) { return defaults->domains[name]; }
  bool hasDomain(const std::string& name) const { return defaults->domains.count(name) != 0; }
  // The tag of the interval item that is on; 0 when none or several are.
  long checkedInterval() {
    long tag = 0;
    int on = 0;
    for (const auto& item : app().intervalItems()) {
      if (item->state() == melvar::host::ControlState::On) {
        tag = item->tag();
        ++on;
      }
    }
    return on == 1 ? tag : 0;
  }
  std::vector<std::string> calls() const { return melvar::testing::fake_core::calls(); }

  double now = 1000;
  bool lowPower = false;
  std::optional<int> exitStatus;
  // The socket statistics service, when a test sets one before installServices.
  melvar::host::StatsRuntime* statsRuntime = nullptr;
  std::function<double(const melvar::host::AttributedString&)> titleWidth;
  std::unique_ptr<melvar::host::MemoryDefaultsStore> store;
  melvar::host::MemoryDefaultsStore* defaults = nullptr;
  FakeLoginService login;
  std::unique_ptr<melvar::host::ServicesOverride> installed;
};

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_PLATFORM_UI_UI_FIXTURE_H
