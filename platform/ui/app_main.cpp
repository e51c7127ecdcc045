// The two entries the core uses to start the application and to end it from any thread.
#include <memory>

#include "core/boundary.h"
#include "platform/host/app/application.h"
#include "platform/host/app/defaults_store.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/app/user_defaults.h"
#include "platform/ui/melvar_app.h"
#include "platform/ui/settings_rules.h"

extern "C" void melvar_run(void) {
  if (!host::UserDefaults::hasStandard()) {
    host::UserDefaults::setStandard(std::make_unique<host::UserDefaults>(
        ui::kSettingsDomain,
        std::make_unique<host::FileDefaultsStore>(host::FileDefaultsStore::userConfigDirectory())));
  }
  host::Application& application = host::Application::shared();
  ui::appDelegate = std::make_unique<ui::MelvarApp>();
  application.setDelegate(ui::appDelegate.get());
  application.setActivationPolicy(host::ActivationPolicy::Accessory);
  application.run();
}

extern "C" void melvar_request_quit(void) {
  // The main loop exists from its first use, so a request made before it runs waits for it.
  host::RunLoop::main().post([] { host::Application::shared().terminate(nullptr); });
}
