// The floor of the idle measurement: the kernel requests of one refresh (link dump, two route
// lookups, TCP dump), made directly every INTERVAL seconds for SECONDS, as an idle meter makes
// them. Prints one JSON object with the CPU time used, comparable with `bench/idle`.
//
//   bench_idle_floor [SECONDS [INTERVAL]]      (default 60 and 2)
#include <netinet/in.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "bench/kernel_floor.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int interval = argc > 2 ? std::atoi(argv[2]) : 2;
  if (seconds <= 0 || interval <= 0) {
    std::fprintf(stderr, "usage: %s [SECONDS [INTERVAL]]\n", argv[0]);
    return 2;
  }
  melvar::bench::KernelFloor floor;
  if (!floor.ok()) {
    std::fprintf(stderr, "cannot open netlink sockets\n");
    return 1;
  }
  const double start = cpuSeconds();
  int refreshes = 0;
  for (int elapsed = 0; elapsed < seconds; elapsed += interval) {
    // A family without a default route still costs its lookup: the answer is not judged.
    (void)floor.routeLookup(AF_INET);
    (void)floor.routeLookup(AF_INET6);
    if (floor.linkDump() < 0 || floor.tcpDump() < 0) {
      std::fprintf(stderr, "a kernel request failed\n");
      return 1;
    }
    ++refreshes;
    const timespec pause{interval, 0};
    nanosleep(&pause, nullptr);
  }
  const double used = cpuSeconds() - start;
  std::printf("{\"seconds\":%d,\"refreshes\":%d,\"cpu_ms\":%.3f,\"cpu_percent\":%.4f}\n", seconds,
              refreshes, used * 1e3, 100 * used / seconds);
  return 0;
}
