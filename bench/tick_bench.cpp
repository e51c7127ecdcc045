// One refresh on this machine's real kernel, beside the bare kernel requests it makes, with the
// heap allocations of the refresh and of its parts counted.
//
// The socket dump of a refresh runs on the statistics queue after the refresh has handed its
// query over, so its time does not show on the calling thread: compare process CPU time (all
// threads), which is what the battery pays; wall time is reported beside it.
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>

#include "bench/alloc_count.h"
#include "bench/app_harness.h"
#include "bench/kernel_floor.h"
#include "core/boundary.h"

namespace {

melvar::bench::KernelFloor& floorRequests() {
  static melvar::bench::KernelFloor instance;
  return instance;
}

// Allocations per iteration between construction and finish(), on this thread and in all.
class AllocMeter {
 public:
  explicit AllocMeter(benchmark::State& state)
      : state_(state), start_(melvar::bench::allocCounts()) {}
  void finish() {
    const melvar::bench::AllocCounts end = melvar::bench::allocCounts();
    const double n = static_cast<double>(state_.iterations());
    state_.counters["allocs"] = static_cast<double>(end.thisThread - start_.thisThread) / n;
    state_.counters["allocs_all_threads"] = static_cast<double>(end.all - start_.all) / n;
  }

 private:
  benchmark::State& state_;
  melvar::bench::AllocCounts start_;
};

void BM_FloorLinkDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(floorRequests().linkDump());
}

void BM_FloorRoutes(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(floorRequests().routeLookup(AF_INET));
    benchmark::DoNotOptimize(floorRequests().routeLookup(AF_INET6));
  }
}

void BM_FloorTcpDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(floorRequests().tcpDump());
}

void BM_Floor(benchmark::State& state) {
  melvar::bench::KernelFloor& floor = floorRequests();
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor.linkDump());
    benchmark::DoNotOptimize(floor.routeLookup(AF_INET));
    benchmark::DoNotOptimize(floor.routeLookup(AF_INET6));
    benchmark::DoNotOptimize(floor.tcpDump());
  }
}

void BM_Tick(benchmark::State& state) {
  melvar_tick(0);  // the query of the previous refresh answered: a steady state
  AllocMeter allocs(state);
  for (auto _ : state) melvar_tick(0);
  allocs.finish();
}

void BM_InterfaceCounters(benchmark::State& state) {
  melvar_counter records[128];
  int n = melvar_counters(records, 128);
  AllocMeter allocs(state);
  for (auto _ : state) {
    n = melvar_counters(records, 128);
    benchmark::DoNotOptimize(n);
  }
  allocs.finish();
  state.counters["interfaces"] = n;
}

void BM_DefaultRoutes(benchmark::State& state) {
  AllocMeter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(melvar_default_index(2));
    benchmark::DoNotOptimize(melvar_default_index(30));
  }
  allocs.finish();
}

void BM_SocketCounters(benchmark::State& state) {
  unsigned long long received = 0;
  unsigned long long sent = 0;
  unsigned long long age = 0;
  melvar_socket_counters(&received, &sent, &age);
  AllocMeter allocs(state);
  // Each call waits behind the query the one before it sent: one dump per call.
  for (auto _ : state) benchmark::DoNotOptimize(melvar_socket_counters(&received, &sent, &age));
  allocs.finish();
}

void BM_GraphAppend(benchmark::State& state) {
  for (int i = 0; i < 400; ++i) melvar_graph(i, i, 1);  // full: every append drops the oldest
  AllocMeter allocs(state);
  double speed = 0;
  for (auto _ : state) {
    speed += 1;
    melvar_graph(speed, speed, 1);
  }
  allocs.finish();
}

// What a refresh costs the status item when the title changes (it is rendered and measured).
void BM_DisplayNewTitle(benchmark::State& state) {
  const std::string titles[2] = {"↓ 1.2 КБ/с\n↑ 20 Б/с", "↓ 1.3 КБ/с\n↑ 21 Б/с"};
  const std::string details = "Скорость: ↓ 1.2 КБ/с  ↑ 20 Б/с";
  int which = 0;
  AllocMeter allocs(state);
  for (auto _ : state) {
    melvar_display(titles[which].c_str(), details.c_str(), "");
    which ^= 1;
  }
  allocs.finish();
}

}  // namespace

BENCHMARK(BM_FloorLinkDump)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_FloorRoutes)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_FloorTcpDump)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Floor)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Tick)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_InterfaceCounters)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_DefaultRoutes)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SocketCounters)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GraphAppend);
BENCHMARK(BM_DisplayNewTitle);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!floorRequests().ok()) {
    std::fprintf(stderr, "cannot open netlink sockets\n");
    return 1;
  }
  melvar::bench::AppHarness app;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
