// The executable's side of the interface: the core's calls of the user interface go to the
// module, which the first of them loads. Only the application mode makes such calls, so the
// other modes never load it.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "core/boundary.h"
#include "platform/host/linux/module_path.h"
#include "platform/host/linux/ui_module/ui_module_abi.h"
#include "platform/host/services.h"
#include "platform/sockets/socket_stats.h"

namespace {

const VostrelCoreCalls coreCalls{
    .tick = melvar_tick,
    .set_mode = melvar_set_mode,
    .save = melvar_save,
    .stop_may_follow =
        [](int next) {
          using melvar::platform::SocketStop;
          const bool known = next >= static_cast<int>(SocketStop::NotSoon) &&
                             next <= static_cast<int>(SocketStop::KeepsFlows);
          melvar::platform::setSocketStopMayFollow(known ? static_cast<SocketStop>(next)
                                                         : SocketStop::Ends);
        },
};

VostrelUiCalls ui{};
std::atomic<bool> loaded{false};
// A quit asked for (from the signal watcher's thread) before the module was there.
std::atomic<bool> quitPending{false};

[[noreturn]] void cannotLoad(const std::string& why) {
  // Nothing has been counted without the module, so there is nothing to save.
  std::fprintf(stderr, "load the user interface: %s\n", why.c_str());
  melvar::host::endProcess(1);
}

// Main thread only: the module's libraries set up their own state when they are loaded.
const VostrelUiCalls& userInterface() {
  [[maybe_unused]] static const bool once = [] {
    const std::string path = melvar::host::linux_host::modulePath(VOSTREL_UI_FILE);
    // Never unloaded: the libraries it brings register types and threads of their own.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* error = dlerror();
      cannotLoad(error != nullptr ? error : path);
    }
    auto open = reinterpret_cast<VostrelUiOpen>(dlsym(module, VOSTREL_UI_OPEN));
    if (open == nullptr || open(VOSTREL_UI_ABI, &coreCalls, &ui) != 0) {
      cannotLoad(path + ": not a user interface of this version of the meter");
    }
    loaded.store(true);
    if (quitPending.exchange(false)) ui.request_quit();
    return true;
  }();
  return ui;
}

}  // namespace

extern "C" void melvar_display(const char* title, const char* details, const char* problem) {
  userInterface().display(title, details, problem);
}

extern "C" void melvar_graph(double down, double up, int valid) {
  userInterface().graph(down, up, valid);
}

extern "C" const char* melvar_status_title(void) {
  return userInterface().status_title();
}

extern "C" double melvar_status_width(void) {
  return userInterface().status_width();
}

extern "C" void melvar_run(void) {
  userInterface().run();
}

extern "C" void melvar_request_quit(void) {
  // Any thread: handed over once the module is there, by whichever side sees the other last.
  quitPending.store(true);
  if (loaded.load() && quitPending.exchange(false)) ui.request_quit();
}
