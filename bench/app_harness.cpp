/*
 * Launches the application delegate on a throwaway home directory and in-memory settings, and
 * takes it down again on destruction. The environment and the service override are in place before
 * the delegate is built, so that its launch sees them. The delegate and the environment are
 * process-wide, so harnesses must not overlap.
 */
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

namespace melvar::bench {

AppHarness::AppHarness() {
  char pattern[] = "/tmp/vostrel-bench-XXXXXX";
  if (mkdtemp(pattern) != nullptr) home_ = pattern;
  setenv("HOME", home_.c_str(), 1);
  // Code that follows the XDG rules would prefer this variable to HOME and so leave the temporary
  // directory.
  unsetenv("XDG_CONFIG_HOME");
  melvar::core::openStore();
  melvar::host::Services services = melvar::host::services();
  services.defaultsStore = &settings_;
  services_ = std::make_unique<melvar::host::ServicesOverride>(std::move(services));
  melvar::platform::appDelegate = std::make_unique<melvar::platform::MelvarApp>();
  melvar::host::Application::shared().setDelegate(melvar::platform::appDelegate.get());
  melvar::platform::appDelegate->applicationDidFinishLaunching(melvar::host::Application::shared());
  melvar_set_mode(1);
}

AppHarness::~AppHarness() {
  melvar_socket_stop();
  if (melvar::platform::appDelegate && melvar::platform::appDelegate->status()) {
    melvar::host::StatusBar::system().removeStatusItem(melvar::platform::appDelegate->status());
  }
  melvar::host::Application::shared().setDelegate(nullptr);
  melvar::platform::appDelegate.reset();
  services_.reset();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing a filesystem error out of the
  // destructor.
  if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
}

}  // namespace melvar::bench
