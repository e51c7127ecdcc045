// The floor of the idle measurement: the kernel requests of one refresh (link dump, two route
// lookups, and the TCP dump when an interface counter moved), made directly every INTERVAL
// seconds for SECONDS, as an idle meter makes them. Prints one JSON object with the CPU time
// used, comparable with `bench/idle`.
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

// Voluntary context switches of this (single-threaded) program: each is one sleep that ended.
long wakeups() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long count = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1) break;
  }
  std::fclose(status);
  return count;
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
  const long wokenBefore = wakeups();
  const std::uint64_t callsBefore = melvar::bench::KernelFloor::calls();
  int refreshes = 0;
  int dumps = 0;
  for (int elapsed = 0; elapsed < seconds; elapsed += interval) {
    // A family without a default route still costs its lookup: the answer is not judged.
    if (floor.linkDump() < 0) {
      std::fprintf(stderr, "the link dump failed\n");
      return 1;
    }
    (void)floor.routeLookup(AF_INET);
    (void)floor.routeLookup(AF_INET6);
    if (floor.linksMoved()) {
      if (floor.tcpDump() < 0) {
        std::fprintf(stderr, "the TCP dump failed\n");
        return 1;
      }
      ++dumps;
    }
    ++refreshes;
    const timespec pause{interval, 0};
    nanosleep(&pause, nullptr);
  }
  const double used = cpuSeconds() - start;
  const long woken = wakeups() - wokenBefore;
  // The requests' calls and one sleep per refresh.
  const double calls =
      static_cast<double>(melvar::bench::KernelFloor::calls() - callsBefore + refreshes);
  std::printf("{\"seconds\":%d,\"interval\":%d,\"refreshes\":%d,\"tcp_dumps\":%d,", seconds,
              interval, refreshes, dumps);
  std::printf("\"wakeups_per_refresh\":%.2f,\"calls_per_refresh\":%.1f,",
              refreshes > 0 ? static_cast<double>(woken) / refreshes : 0.0,
              refreshes > 0 ? calls / refreshes : 0.0);
  std::printf("\"cpu_ms\":%.3f,\"cpu_percent\":%.4f}\n", used * 1e3, 100 * used / seconds);
  return 0;
}
