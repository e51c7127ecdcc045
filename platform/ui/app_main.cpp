// The user interface as the core reaches it: the application's run, its end from any thread and
// the display calls, behind the one entry that the executable looks for.
#include <memory>

#include "platform/host/app/application.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/app/user_interface.h"
#include "platform/ui/melvar_app.h"
#include "platform/ui/status_display.h"

namespace melvar::platform {
namespace {

class MelvarInterface final : public host::UserInterface {
 public:
  void display(const char* title, const char* details, const char* problem) override {
    showStatus(title, details, problem);
  }
  void graph(double down, double up, bool valid) override { addGraphSample(down, up, valid); }
  const char* statusTitle() override { return platform::statusTitle(); }
  double statusWidth() override { return platform::statusWidth(); }

  void run() override {
    host::Application& application = host::Application::shared();
    appDelegate = std::make_unique<MelvarApp>();
    application.setDelegate(appDelegate.get());
    application.setActivationPolicy(host::ActivationPolicy::Accessory);
    application.run();
  }

  void requestQuit() override {
    // The main loop exists from its first use, so a request made before it runs waits for it.
    host::RunLoop::main().post([] { host::Application::shared().terminate(nullptr); });
  }
};

}  // namespace
}  // namespace melvar::platform

extern "C" __attribute__((visibility("default"))) melvar::host::UserInterface*
vostrel_user_interface(void) {
  static melvar::platform::MelvarInterface ui;
  return &ui;
}
