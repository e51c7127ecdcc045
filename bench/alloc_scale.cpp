// Whether a refresh allocates more as the machine has more interfaces. The program moves itself
// into a network namespace of its own (root only; it ends with the process), routes the default
// route through a tunnel-named interface so that the tunnel source is counted, and counts the
// heap allocations of a refresh with 2 interfaces and again after 63 more (bridges: they need
// no kernel module beyond what a stock kernel has) have been added.
// Prints one JSON object; exits with 77 when it cannot make its namespace.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/app_harness.h"
#include "core/boundary.h"

extern char** environ;

namespace {

bool ip(std::vector<std::string> words) {
  std::vector<char*> argv;
  words.insert(words.begin(), "ip");
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double allocationsPerRefresh() {
  for (int i = 0; i < 5; ++i) melvar_tick(0);
  constexpr int kRefreshes = 100;
  const melvar::bench::AllocCounts before = melvar::bench::allocCounts();
  for (int i = 0; i < kRefreshes; ++i) melvar_tick(0);
  return static_cast<double>(melvar::bench::allocCounts().thisThread - before.thisThread) /
         kRefreshes;
}

int interfaceCount() {
  melvar_counter records[128];
  return melvar_counters(records, 128);
}

}  // namespace

int main() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "needs root to make a network namespace\n");
    return 77;
  }
  if (!ip({"link", "set", "lo", "up"}) || !ip({"tuntap", "add", "mode", "tun", "name", "utun0"}) ||
      !ip({"link", "set", "utun0", "up"}) || !ip({"route", "add", "default", "dev", "utun0"})) {
    std::fprintf(stderr, "cannot set up the namespace's interfaces\n");
    return 1;
  }
  melvar::bench::AppHarness app;
  const int few = interfaceCount();
  const double allocsFew = allocationsPerRefresh();
  for (int i = 0; i < 63; ++i) {
    if (!ip({"link", "add", "bench" + std::to_string(i), "type", "bridge"})) {
      std::fprintf(stderr, "cannot add interface %d\n", i);
      return 1;
    }
  }
  const int many = interfaceCount();
  const double allocsMany = allocationsPerRefresh();
  std::printf(
      "{\"interfaces_few\":%d,\"allocs_few\":%.2f,\"interfaces_many\":%d,\"allocs_many\":%.2f}\n",
      few, allocsFew, many, allocsMany);
  return 0;
}
