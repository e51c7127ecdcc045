// The user interface module (vostrel-ui.so): loaded by the first call of the application mode,
// so that `-sample` and `-login-status` map none of its libraries. It uses this executable's
// host (the services, the statistics queue, the core's calls), which the executable exports to
// it; the module itself shows one symbol, its entry.
#include "platform/host/app/user_interface.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/host/services.h"

// Present only in a program that links the user interface itself (tests, benchmarks).
extern "C" __attribute__((weak)) melvar::host::UserInterface* vostrel_user_interface(void);

namespace melvar::host {
namespace {

constexpr const char* kModuleFile = "vostrel-ui.so";
constexpr const char* kEntry = "vostrel_user_interface";

std::atomic<UserInterface*> loaded{nullptr};
// A quit asked for (from the signal watcher's thread) before the module was there.
std::atomic<bool> quitPending{false};

// The module beside the executable (the build tree), else in the module folder of the installed
// layout, VOSTREL_MODULE_DIR under the executable's parent (bin/..). Found from the running
// executable, never from the environment or the working folder, so that what the meter loads is
// what was installed with it.
std::string modulePath() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return kModuleFile;
  const std::string path(self, static_cast<size_t>(n));
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  const std::string beside = folder + kModuleFile;
  if (access(beside.c_str(), R_OK) == 0) return beside;
  return folder + "../" VOSTREL_MODULE_DIR "/" + kModuleFile;
}

[[noreturn]] void cannotLoad(const std::string& why) {
  // Nothing has been counted without the module, so there is nothing to save.
  std::fprintf(stderr, "load the user interface: %s\n", why.c_str());
  endProcess(1);
}

UserInterface* load() {
  if (vostrel_user_interface != nullptr) return vostrel_user_interface();
  const std::string path = modulePath();
  // Never unloaded: the libraries it brings register types and threads of their own.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = dlerror();
    cannotLoad(error != nullptr ? error : path);
  }
  auto entry = reinterpret_cast<UserInterface* (*)()>(dlsym(module, kEntry));
  UserInterface* ui = entry != nullptr ? entry() : nullptr;
  if (ui == nullptr) cannotLoad(path + ": not a user interface of this version of the meter");
  return ui;
}

}  // namespace

UserInterface& userInterface() {
  // Main thread only: the module's libraries set up their own state when they are loaded.
  static UserInterface* const ui = [] {
    UserInterface* found = load();
    loaded.store(found);
    if (quitPending.exchange(false)) found->requestQuit();
    return found;
  }();
  return *ui;
}

void requestUserInterfaceQuit() {
  if (vostrel_user_interface != nullptr) {
    vostrel_user_interface()->requestQuit();
    return;
  }
  // Handed over once the module is there, by whichever side sees the other last.
  quitPending.store(true);
  UserInterface* ui = loaded.load();
  if (ui != nullptr && quitPending.exchange(false)) ui->requestQuit();
}

}  // namespace melvar::host
