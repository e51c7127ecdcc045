// The socket statistics path as the number of open TCP sockets grows, beside the bare kernel dump
// and beside `ss -tin` run as a whole process over the same sockets; and the collector alone,
// fed by a service of its own with many flows.
//
// The connections are loopback ones made here: the meter leaves them out of the totals, but the
// kernel still dumps them and the reader still looks at each one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/kernel_floor.h"
#include "bench/loopback_flows.h"
#include "core/boundary.h"
#include "platform/sockets/socket_collector.h"

extern char** environ;

namespace {

std::size_t openFileLimit = 0;

melvar::bench::KernelFloor& floorRequests() {
  static melvar::bench::KernelFloor instance;
  return instance;
}

// Connections are made once per size and kept while the benchmarks of that size run.
std::unique_ptr<melvar::bench::LoopbackFlows> flows;
std::size_t flowsFor = ~std::size_t{0};

bool prepare(benchmark::State& state) {
  const auto wanted = static_cast<std::size_t>(state.range(0));
  if (flowsFor != wanted) {
    flows.reset();
    flowsFor = ~std::size_t{0};
    if (wanted + 64 > openFileLimit) {
      state.SkipWithError("open-file limit too low for this many connections");
      return false;
    }
    flows = std::make_unique<melvar::bench::LoopbackFlows>(wanted);
    if (!flows->ok()) {
      state.SkipWithError(flows->error().c_str());
      flows.reset();
      return false;
    }
    flowsFor = wanted;
  }
  state.counters["sockets"] = static_cast<double>(floorRequests().tcpDump());
  return true;
}

void BM_SocketPath(benchmark::State& state) {
  if (!prepare(state)) return;
  unsigned long long received = 0;
  unsigned long long sent = 0;
  unsigned long long age = 0;
  melvar_socket_stop();
  melvar_socket_counters(&received, &sent, &age);  // set up; the first query runs behind this call
  melvar_socket_counters(&received, &sent, &age);
  const melvar::bench::AllocCounts before = melvar::bench::allocCounts();
  // Each call waits behind the query the one before it sent: one dump per call.
  for (auto _ : state) benchmark::DoNotOptimize(melvar_socket_counters(&received, &sent, &age));
  const melvar::bench::AllocCounts after = melvar::bench::allocCounts();
  state.counters["allocs_all_threads"] =
      static_cast<double>(after.all - before.all) / static_cast<double>(state.iterations());
}

void BM_FloorTcpDump(benchmark::State& state) {
  if (!prepare(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(floorRequests().tcpDump());
}

// `ss -tin` from start to end, its output thrown away.
void BM_SsTin(benchmark::State& state) {
  if (!prepare(state)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {const_cast<char*>("ss"), const_cast<char*>("-tin"), nullptr};
  double childCpu = 0;
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ss", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot run ss");
      break;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    childCpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["child_cpu_s"] = childCpu / static_cast<double>(state.iterations());
}

// A flow of the fake service: its counts grow by a fixed step at every report.
class GrowingSnapshot final : public melvar::host::StatsSnapshot {
 public:
  bool respondsToSelector(std::string_view) const override { return true; }
  std::uint64_t rxWiFiBytes() const override { return 0; }
  std::uint64_t txWiFiBytes() const override { return 0; }
  std::uint64_t rxWiredBytes() const override { return received; }
  std::uint64_t txWiredBytes() const override { return sent; }
  std::uint64_t rxCellularBytes() const override { return 0; }
  std::uint64_t txCellularBytes() const override { return 0; }
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

class Flow final : public melvar::host::StatsSource {
 public:
  explicit Flow(std::uint64_t id) : id_(id), snapshot_(std::make_shared<GrowingSnapshot>()) {}
  void setDelegate(melvar::host::StatsSourceDelegate* delegate) override { delegate_ = delegate; }
  std::uint64_t sourceIdentifier() const override { return id_; }
  std::shared_ptr<const melvar::host::StatsSnapshot> currentSnapshot() const override {
    return snapshot_;
  }
  void report() {
    snapshot_->received += 1500;
    snapshot_->sent += 100;
    delegate_->sourceDidReceiveCounts(*this);
  }

 private:
  std::uint64_t id_;
  std::shared_ptr<GrowingSnapshot> snapshot_;
  melvar::host::StatsSourceDelegate* delegate_ = nullptr;
};

// Not a real manager: the collector only needs one to be named in the add and remove calls.
class NoManager final : public melvar::host::StatsManager {
 public:
  void setDelegate(melvar::host::StatsManagerDelegate*) override {}
  bool addAllTCP() override { return true; }
  bool addAllUDP() override { return true; }
  void queryAllCounts(std::function<void()>) override {}
  void invalidate() override {}
};

void BM_CollectorReports(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  melvar::platform::MelvarSocketCollector collector;
  NoManager manager;
  std::vector<std::unique_ptr<Flow>> all;
  all.reserve(count);
  // Cookies are sparse in practice; spread the keys the same way.
  for (std::size_t i = 0; i < count; ++i) {
    all.push_back(std::make_unique<Flow>(0x9e3779b97f4a7c15ull * (i + 1)));
    collector.statisticsManagerDidAddSource(manager, *all.back());
    all.back()->report();  // the base
  }
  const melvar::bench::AllocCounts before = melvar::bench::allocCounts();
  for (auto _ : state) {
    for (const auto& flow : all) flow->report();
  }
  const melvar::bench::AllocCounts after = melvar::bench::allocCounts();
  benchmark::DoNotOptimize(collector.received());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["allocs_per_report"] =
      static_cast<double>(after.all - before.all) / static_cast<double>(state.iterations() * count);
  state.counters["ns_per_report"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_CollectorReports)->Arg(100000);

int main(int argc, char** argv) {
  // Size by size, so that one set of connections serves the three measurements of its size.
  for (int n : {0, 1000, 10000, 50000}) {
    benchmark::RegisterBenchmark("BM_FloorTcpDump", BM_FloorTcpDump)
        ->Arg(n)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_SocketPath", BM_SocketPath)
        ->Arg(n)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_SsTin", BM_SsTin)->Arg(n)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  openFileLimit = melvar::bench::raiseOpenFileLimit();
  benchmark::AddCustomContext("open_file_limit", std::to_string(openFileLimit));
  if (!floorRequests().ok()) {
    std::fprintf(stderr, "cannot open a sock_diag socket\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  flows.reset();
  melvar_socket_stop();
  benchmark::Shutdown();
  return 0;
}
