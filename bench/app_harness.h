// Sets up the real menu-bar objects without running the event loop, the way the application's
// launch would, in a temporary home so that nothing of the user's is read or written.
#ifndef MELVAR_BENCH_APP_HARNESS_H
#define MELVAR_BENCH_APP_HARNESS_H

#include <memory>
#include <string>

#include "platform/host/app/defaults_store.h"
#include "platform/host/services.h"

namespace melvar::bench {

class AppHarness {
 public:
  // Makes a temporary HOME, opens the usage store there and launches the application delegate
  // (which makes its first reset tick). Speed mode on: the title changes with the traffic.
  AppHarness();
  ~AppHarness();
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  const std::string& home() const { return home_; }

 private:
  std::string home_;
  melvar::host::MemoryDefaultsStore settings_;
  std::unique_ptr<melvar::host::ServicesOverride> services_;
};

}  // namespace melvar::bench

#endif  // MELVAR_BENCH_APP_HARNESS_H
