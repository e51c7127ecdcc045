// Sets up the real menu-bar objects without running the event loop, the way the application's
// launch would, in a temporary home so that nothing of the user's is read or written.
#pragma once

#include <string>

namespace bench {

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
};

}  // namespace bench
