#include "bench/app_harness.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "core/boundary.h"
#include "core/usage_store.h"
#include "platform/host/app/application.h"
#include "platform/host/app/defaults_store.h"
#include "platform/host/app/status_bar.h"
#include "platform/host/app/user_defaults.h"
#include "platform/ui/melvar_app.h"
#include "platform/ui/settings_rules.h"

namespace bench {

AppHarness::AppHarness() {
  char pattern[] = "/tmp/vostrel-bench-XXXXXX";
  if (mkdtemp(pattern) != nullptr) home_ = pattern;
  setenv("HOME", home_.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  melvar::openStore();
  host::UserDefaults::setStandard(std::make_unique<host::UserDefaults>(
      ui::kSettingsDomain, std::make_unique<host::MemoryDefaultsStore>()));
  ui::appDelegate = std::make_unique<ui::MelvarApp>();
  host::Application::shared().setDelegate(ui::appDelegate.get());
  ui::appDelegate->applicationDidFinishLaunching(host::Application::shared());
  melvar_set_mode(1);
}

AppHarness::~AppHarness() {
  melvar_socket_stop();
  if (ui::appDelegate && ui::appDelegate->status()) {
    host::StatusBar::system().removeStatusItem(ui::appDelegate->status());
  }
  host::Application::shared().setDelegate(nullptr);
  ui::appDelegate.reset();
  host::UserDefaults::setStandard(nullptr);
  std::error_code ignored;
  if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
}

}  // namespace bench
