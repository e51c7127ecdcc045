// The user interface module (vostrel-ui.so): loaded by the first call of the application mode,
// so that `-sample` and `-login-status` map none of its libraries. It uses this executable's
// host (the services, the statistics queue, the core's calls), which the executable exports to
// it; the module itself shows one symbol, its entry.
#include "platform/host/app/user_interface.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// layout, MELVAR_MODULE_DIR under the executable's parent (bin/..). Found from the running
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
  return folder + "../" MELVAR_MODULE_DIR "/" + kModuleFile;
}

[[noreturn]] void cannotLoad(const std::string& why) {
  // Nothing has been counted without the module, so there is nothing to save.
  std::fprintf(stderr, "load the user interface: %s\n", why.c_str());
  endProcess(1);
}

// `path` with its links resolved, or, when it may not be loaded, why not: code runs with the
// meter's rights, so the file and every folder above it must be owned by root or by whoever runs
// the meter and be writable by nobody else. A folder that others may write to but whose sticky bit
// keeps them from replacing what they do not own (/tmp) passes; what they made inside it does not.
std::string trustedPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) cannotLoad(path + ": " + std::strerror(errno));
  std::string at = real;
  std::free(real);
  const std::string file = at;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) cannotLoad(at + ": " + std::strerror(errno));
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
      cannotLoad(file + ": not loaded, as " + at + " belongs to another user");
    }
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && (first || (st.st_mode & S_ISVTX) == 0)) {
      cannotLoad(file + ": not loaded, as " + at + " may be changed by other users");
    }
    if (at == "/") return file;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

UserInterface* load() {
  if (vostrel_user_interface != nullptr) return vostrel_user_interface();
  // Loaded by the path that was checked, so that no link on the way is read twice.
  const std::string path = trustedPath(modulePath());
  // GLib's slice allocator keeps what it once held: one large bus message (a refused one too)
  // would stay in the meter for good. Read once when GLib loads, so it is set before that.
  setenv("G_SLICE", "always-malloc", 0);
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
