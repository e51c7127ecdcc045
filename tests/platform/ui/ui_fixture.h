// Shared set-up for the application tests: the delegate runs against the recording core, an
// in-memory defaults store, a scripted launch-at-login service, a controllable clock for the main
// loop and text widths the test decides.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/app/alert.h"
#include "platform/host/app/defaults_store.h"
#include "platform/host/app/process_info.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/app/status_bar.h"
#include "platform/host/app/user_defaults.h"
#include "platform/ui/login.h"
#include "platform/ui/melvar_app.h"
#include "platform/ui/settings_rules.h"
#include "platform/ui/status_display.h"
#include "tests/support/fake_core.h"

namespace ui_test {

class FakeLoginService : public ui::LoginService {
 public:
  bool available() const override { return isAvailable; }
  int status() override { return currentStatus; }
  bool registerApp(std::string* error) override {
    calls.push_back("register");
    return answer(error);
  }
  bool unregisterApp(std::string* error) override {
    calls.push_back("unregister");
    return answer(error);
  }
  void openSystemSettingsLoginItems() override { calls.push_back("settings"); }

  bool isAvailable = true;
  int currentStatus = 0;
  int statusAfterAttempt = 0;
  bool succeed = true;
  std::string failure;
  std::vector<std::string> calls;

 private:
  bool answer(std::string* error) {
    currentStatus = statusAfterAttempt;
    if (!succeed && error != nullptr) *error = failure;
    return succeed;
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_core::reset();
    freshDefaults();
    ui::setLoginService(&login);
    host::Alert::clearShownAlerts();
    host::RunLoop::main().setClock([this] { return now; });
    host::StatusBar::system().setMeasure(
        [](const std::string& text, const host::Font&) { return text.size() * 5.0; });
    char pattern[] = "/tmp/vostrel-power-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    profile = pattern;
    setLowPower(false);
    host::ProcessInfo::shared().setPlatformProfilePath(profile);
  }

  void TearDown() override {
    if (ui::appDelegate && ui::appDelegate->status()) {
      host::StatusBar::system().removeStatusItem(ui::appDelegate->status());
    }
    ui::appDelegate.reset();
    ui::setLoginService(nullptr);
    ui::setTitleMeasure(nullptr);
    host::StatusBar::system().setMeasure(nullptr);
    host::UserDefaults::setStandard(nullptr);
    host::RunLoop::main().setClock(nullptr);
    host::ProcessInfo::shared().setPlatformProfilePath(host::kPlatformProfilePath);
    std::remove(profile.c_str());
    fake_core::reset();
  }

  // Launches a fresh delegate as the application would.
  ui::MelvarApp& launch() {
    if (ui::appDelegate && ui::appDelegate->status()) {
      host::StatusBar::system().removeStatusItem(ui::appDelegate->status());
    }
    ui::appDelegate = std::make_unique<ui::MelvarApp>([this] { return now; });
    ui::appDelegate->applicationDidFinishLaunching(host::Application::shared());
    return *ui::appDelegate;
  }
  ui::MelvarApp& app() { return *ui::appDelegate; }
  // Empty defaults; the defaults object reads its store once, as the platform's caches it.
  void freshDefaults() {
    auto store = std::make_unique<host::MemoryDefaultsStore>();
    defaults = store.get();
    host::UserDefaults::setStandard(
        std::make_unique<host::UserDefaults>(ui::kSettingsDomain, std::move(store)));
  }
  host::Menu& menu() { return *app().status()->menu(); }
  host::MenuItem& modeItem() { return *menu().itemAt(5); }

  void setLowPower(bool on) { std::ofstream(profile) << (on ? "low-power\n" : "balanced\n"); }
  nlohmann::json& domain(const std::string& name) { return defaults->domains[name]; }
  bool hasDomain(const std::string& name) const { return defaults->domains.count(name) != 0; }
  // The tag of the interval item that is on; 0 when none or several are.
  long checkedInterval() {
    long tag = 0;
    int on = 0;
    for (const auto& item : app().intervalItems()) {
      if (item->state() == host::ControlState::On) {
        tag = item->tag();
        ++on;
      }
    }
    return on == 1 ? tag : 0;
  }
  std::vector<std::string> calls() const { return fake_core::calls(); }

  double now = 1000;
  host::MemoryDefaultsStore* defaults = nullptr;
  FakeLoginService login;
  std::string profile;
};

}  // namespace ui_test
