// The two entries the core uses to start the application and to end it from any thread.
#include <memory>

#include "core/boundary.h"
#include "platform/host/app/application.h"
#include "platform/host/app/run_loop.h"
#include "platform/ui/melvar_app.h"

extern "C" void melvar_run(void) {
  namespace host = melvar::host;
  host::Application& application = host::Application::shared();
  melvar::platform::appDelegate = std::make_unique<melvar::platform::MelvarApp>();
  application.setDelegate(melvar::platform::appDelegate.get());
  application.setActivationPolicy(host::ActivationPolicy::Accessory);
  application.run();
}

extern "C" void melvar_request_quit(void) {
  namespace host = melvar::host;
  // The main loop exists from its first use, so a request made before it runs waits for it.
  host::RunLoop::main().post([] { host::Application::shared().terminate(nullptr); });
}
