// The socket statistics path and the whole refresh as the number of open TCP sockets grows,
// beside the bare kernel dump and beside `ss -tin` run as a whole process over the same sockets;
// and the collector alone, fed by a service of its own with many flows.
//
// The connections are loopback ones made here, held by worker processes (see LoopbackFlows): the
// meter leaves them out of the totals, but the kernel still dumps them and the reader still looks
// at each one. A run of its own (see main) makes flows that it counts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/app_harness.h"
#include "bench/kernel_floor.h"
#include "bench/loopback_flows.h"
#include "core/boundary.h"
#include "platform/host/linux/stats/sockdiag_socket.h"
#include "platform/sockets/socket_collector.h"
#include "platform/sockets/socket_stats.h"

extern char** environ;

namespace {

melvar::bench::KernelFloor& floorRequests() {
  static melvar::bench::KernelFloor instance;
  return instance;
}

// Connections are made once per size and kept while the benchmarks of that size run.
std::unique_ptr<melvar::bench::LoopbackFlows> flows;
std::size_t flowsFor = ~std::size_t{0};
// Where the workers listen: loopback addresses, or a prefix of a namespace of our own.
std::uint32_t firstAddress = melvar::bench::LoopbackFlows::kFirstLoopback;

// The prefix the counted run puts on its namespace's loopback link: every address in it is local,
// and flows between them are not loopback ones by their addresses, so the meter counts them.
constexpr char kCountedPrefix[] = "10.66.0.1/16";
constexpr std::uint32_t kFirstCounted = 0x0a420002;  // 10.66.0.2

bool prepare(benchmark::State& state) {
  const auto wanted = static_cast<std::size_t>(state.range(0));
  if (flowsFor != wanted) {
    flows.reset();
    flowsFor = ~std::size_t{0};
    flows = std::make_unique<melvar::bench::LoopbackFlows>(wanted, firstAddress);
    if (!flows->ok()) {
      state.SkipWithError(flows->error().c_str());
      flows.reset();
      return false;
    }
    flowsFor = wanted;
  }
  // Both ends of every connection held: the kernel's own count would leave the loopback ones
  // out, as the meter's request (and the floor's, the same) asks it to.
  state.counters["sockets"] = 2.0 * static_cast<double>(wanted);
  state.counters["workers"] = static_cast<double>(flows ? flows->workers() : 0);
  return true;
}

// The process's CPU time (every thread) split into user space and the kernel, per iteration: the
// kernel's part of a dump is the same for the meter and its floor, what is left is the meter's
// own work.
class CpuSplit {
 public:
  explicit CpuSplit(benchmark::State& state) : state_(state), before_(now()) {}
  ~CpuSplit() {
    const rusage after = now();
    const auto iterations =
        static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1));
    state_.counters["user_ms"] = seconds(before_.ru_utime, after.ru_utime) * 1e3 / iterations;
    state_.counters["sys_ms"] = seconds(before_.ru_stime, after.ru_stime) * 1e3 / iterations;
  }
  CpuSplit(const CpuSplit&) = delete;
  CpuSplit& operator=(const CpuSplit&) = delete;

 private:
  static rusage now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
  }
  static double seconds(const timeval& from, const timeval& to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) +
           static_cast<double>(to.tv_usec - from.tv_usec) / 1e6;
  }
  benchmark::State& state_;
  rusage before_;
};

using melvar::platform::SocketStop;

// Readings as the last one before a stop makes them: each waits for an answer asked for after it
// began, so an iteration is one fresh answer from end to end, wherever its dump runs.
class EveryReadingWaits {
 public:
  EveryReadingWaits() { melvar::platform::setSocketStopMayFollow(SocketStop::Ends); }
  ~EveryReadingWaits() { melvar::platform::setSocketStopMayFollow(SocketStop::NotSoon); }
};

void BM_SocketPath(benchmark::State& state) {
  if (!prepare(state)) return;
  unsigned long long received = 0;
  unsigned long long sent = 0;
  unsigned long long age = 0;
  melvar_socket_stop();
  melvar_socket_counters(&received, &sent, &age);  // set up and take the bases
  const EveryReadingWaits waits;
  melvar_socket_counters(&received, &sent, &age);
  const melvar::bench::AllocCounts before = melvar::bench::allocCounts();
  {
    const CpuSplit split(state);
    for (auto _ : state) benchmark::DoNotOptimize(melvar_socket_counters(&received, &sent, &age));
  }
  const melvar::bench::AllocCounts after = melvar::bench::allocCounts();
  state.counters["allocs_all_threads"] =
      static_cast<double>(after.all - before.all) / static_cast<double>(state.iterations());
}

// Readings at a steady rhythm, as the refresh timer makes them (every second here, to keep the
// run short), while the counts move: what each one holds the calling (main) thread for is the
// iteration's time; beside it how old the answer it took was, and the longest hold. A dump that
// takes long runs on the statistics thread, asked for ahead of the reading from the rhythm.
void BM_ReadingRhythm(benchmark::State& state) {
  if (!prepare(state)) return;
  constexpr auto kRhythm = std::chrono::seconds(1);
  unsigned long long received = 0;
  unsigned long long sent = 0;
  unsigned long long age = 0;
  melvar_socket_stop();
  std::vector<double> ages;
  std::vector<double> holds;
  auto next = std::chrono::steady_clock::now();
  auto reading = [&] {
    next += kRhythm;
    std::this_thread::sleep_until(next);
    const auto start = std::chrono::steady_clock::now();
    melvar_socket_counters(&received, &sent, &age);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < 3; ++i) reading();  // the bases, then the rhythm learnt
  for (auto _ : state) {
    const double held = reading();
    state.SetIterationTime(held);
    holds.push_back(held * 1e3);
    ages.push_back(static_cast<double>(age) / 1e6);
  }
  std::sort(ages.begin(), ages.end());
  state.counters["age_ms_median"] = ages.empty() ? 0 : ages[ages.size() / 2];
  state.counters["age_ms_max"] = ages.empty() ? 0 : ages.back();
  state.counters["held_ms_max"] = holds.empty() ? 0 : *std::max_element(holds.begin(), holds.end());
}

// A reading off the rhythm (a mode switch), half-way between two readings of a 1 s rhythm. With
// `gated` 0 it is taken at once, as before; with 1 it is first offered to whenSocketCountsFresh,
// as the application does, and taken when that says the counts have moved (the main loop stays
// free meanwhile: this thread waits as an idle loop would). The iteration's time is what the
// reading itself holds the calling thread for; beside it how long it was held back, and its
// window: the time between the moments its totals and the previous reading's stand for (0: the
// same answer again, which shows as no speed at all). With `final` 1 it is the last reading
// before a stop (a quit, a sleep), which needs a dump asked for after it began. The readings on
// the rhythm are taken at once.
void BM_OffScheduleReading(benchmark::State& state) {
  const bool gated = state.range(1) != 0;
  const bool final = state.range(2) != 0;
  if (!prepare(state)) return;
  constexpr auto kRhythm = std::chrono::seconds(1);
  unsigned long long received = 0;
  unsigned long long sent = 0;
  unsigned long long age = 0;
  melvar_socket_stop();
  std::vector<double> windows;
  std::vector<double> heldBack;
  std::vector<double> holds;
  std::chrono::steady_clock::time_point countedAt{};
  auto read = [&] {
    const auto start = std::chrono::steady_clock::now();
    melvar_socket_counters(&received, &sent, &age);
    const auto end = std::chrono::steady_clock::now();
    const auto previous = countedAt;
    countedAt = end - std::chrono::nanoseconds(age);
    return std::make_pair(std::chrono::duration<double>(end - start).count(),
                          std::chrono::duration<double>(countedAt - previous).count());
  };
  auto next = std::chrono::steady_clock::now();
  auto onRhythm = [&] {
    next += kRhythm;
    std::this_thread::sleep_until(next);
    read();
  };
  for (int i = 0; i < 3; ++i) onRhythm();  // the bases, then the rhythm learnt
  for (auto _ : state) {
    std::this_thread::sleep_until(next + kRhythm / 2);
    const auto asked = std::chrono::steady_clock::now();
    if (final) melvar::platform::setSocketStopMayFollow(SocketStop::Ends);
    if (gated) {
      std::mutex mutex;
      std::condition_variable ready;
      bool answered = false;
      const bool now = melvar::platform::whenSocketCountsFresh([&] {
        std::lock_guard lock(mutex);
        answered = true;
        ready.notify_all();
      });
      std::unique_lock lock(mutex);
      if (!now) ready.wait_for(lock, std::chrono::seconds(1), [&] { return answered; });
    }
    heldBack.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
            .count());
    const auto [held, window] = read();
    if (final) melvar::platform::setSocketStopMayFollow(SocketStop::NotSoon);
    state.SetIterationTime(held);
    holds.push_back(held * 1e3);
    windows.push_back(window * 1e3);
    onRhythm();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["window_ms_median"] = median(windows);
  state.counters["window_ms_min"] =
      windows.empty() ? 0 : *std::min_element(windows.begin(), windows.end());
  state.counters["held_back_ms_median"] = median(heldBack);
  state.counters["held_ms_max"] = holds.empty() ? 0 : *std::max_element(holds.begin(), holds.end());
}

// The dump as the meter asks for it (the states that can carry bytes, loopback sockets left out
// by the kernel's filter, tcp_info only), read by the meter's reader: its time, and the socket
// messages and datagrams one dump brings.
void BM_MeterDump(benchmark::State& state) {
  if (!prepare(state)) return;
  const auto socket = melvar::host::SockDiagSocket::open();
  if (!socket) {
    state.SkipWithError("cannot open a sock_diag socket");
    return;
  }
  long datagrams = 0;
  socket->setDatagramTap([&](std::span<const std::uint8_t>) { ++datagrams; });
  long messages = 0;
  {
    const CpuSplit split(state);
    for (auto _ : state) {
      socket->dumpTcp(melvar::host::tcpStatesToFollow(),
                      [&](const melvar::host::FlowReport&) { ++messages; });
    }
  }
  const auto dumps = static_cast<double>(state.iterations());
  state.counters["messages"] = static_cast<double>(messages) / dumps;
  state.counters["datagrams"] = static_cast<double>(datagrams) / dumps;
}

void BM_FloorTcpDump(benchmark::State& state) {
  if (!prepare(state)) return;
  const CpuSplit split(state);
  for (auto _ : state) benchmark::DoNotOptimize(floorRequests().tcpDump());
}

// Where the kernel's time in a dump goes: the meter's request as it is (`part` 0), the same
// without tcp_info (1: the bytes are in it, so the meter cannot leave it out), and with a state
// no socket here is in (2: the walk over the kernel's table alone, every socket looked at and
// none described). Read to its end like the floor's.
void BM_DumpParts(benchmark::State& state) {
  if (!prepare(state)) return;
  const int part = static_cast<int>(state.range(1));
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    state.SkipWithError("cannot open a sock_diag socket");
    return;
  }
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint32_t seq = 0;
  long messages = 0;
  long bytes = 0;
  {
    const CpuSplit split(state);
    for (auto _ : state) {
      alignas(nlmsghdr) std::uint8_t request[melvar::host::kTcpDumpRequestCapacity];
      const std::uint32_t states =
          part == 2 ? 1u << TCP_SYN_SENT : melvar::host::tcpStatesToFollow();
      const std::size_t length = melvar::host::buildTcpDumpRequest(request, sizeof request, states,
                                                                   true, AF_UNSPEC, ++seq);
      if (part == 1) {
        inet_diag_req body;
        std::memcpy(&body, request + NLMSG_HDRLEN, sizeof body);
        body.idiag_ext = 0;
        std::memcpy(request + NLMSG_HDRLEN, &body, sizeof body);
      }
      sockaddr_nl kernel{};
      kernel.nl_family = AF_NETLINK;
      if (length == 0 || sendto(fd, request, length, 0, reinterpret_cast<sockaddr*>(&kernel),
                                sizeof kernel) != static_cast<ssize_t>(length)) {
        state.SkipWithError("cannot send the dump request");
        break;
      }
      for (bool done = false; !done;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        bytes += got;
        std::size_t at = 0;
        while (!done && at + sizeof(nlmsghdr) <= static_cast<std::size_t>(got)) {
          nlmsghdr header;
          std::memcpy(&header, buffer.data() + at, sizeof header);
          if (header.nlmsg_len < sizeof header) break;
          done = header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR;
          if (!done) ++messages;
          at += NLMSG_ALIGN(header.nlmsg_len);
        }
      }
    }
  }
  close(fd);
  const auto dumps =
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["messages"] = static_cast<double>(messages) / dumps;
  state.counters["bytes"] = static_cast<double>(bytes) / dumps;
}

// One datagram from a loopback socket to itself: the loopback link's counters move, so the next
// link dump differs from the one before and the refresh after it cannot skip its TCP dump.
class LinkNudge {
 public:
  LinkNudge() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof self;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }
  }
  ~LinkNudge() {
    if (fd_ >= 0) close(fd_);
  }
  LinkNudge(const LinkNudge&) = delete;
  LinkNudge& operator=(const LinkNudge&) = delete;
  bool ok() const { return fd_ >= 0; }
  void operator()() const {
    char byte = 0;
    (void)!send(fd_, &byte, 1, 0);
    (void)!recv(fd_, &byte, 1, 0);
  }

 private:
  int fd_ = -1;
};

// One whole refresh of the launched application, back to back, each waiting for a fresh answer
// (as the last one before a stop does), so an iteration holds one refresh and one dump: wall
// time per iteration is what a fresh refresh costs end to end, process CPU what it costs across
// threads. What a refresh holds the main thread for at the timer's rhythm is BM_ReadingRhythm.
// `nudge`: a loopback counter moves before each refresh, as on a machine with traffic, so every
// refresh dumps; without it the links stay still (on a quiet machine) and the meter skips the dump.
void tickFlows(benchmark::State& state, bool nudge) {
  if (!prepare(state)) return;
  const LinkNudge move;
  if (nudge && !move.ok()) {
    state.SkipWithError("cannot make a loopback datagram socket");
    return;
  }
  const EveryReadingWaits waits;
  if (nudge) move();
  melvar_tick(0);  // the new sockets' first query answered: a steady state
  const melvar::bench::AllocCounts before = melvar::bench::allocCounts();
  {
    const CpuSplit split(state);
    for (auto _ : state) {
      if (nudge) move();
      melvar_tick(0);
    }
  }
  const melvar::bench::AllocCounts after = melvar::bench::allocCounts();
  state.counters["allocs_all_threads"] =
      static_cast<double>(after.all - before.all) / static_cast<double>(state.iterations());
}

void BM_TickFlows(benchmark::State& state) {
  tickFlows(state, true);
}

void BM_TickFlowsQuiet(benchmark::State& state) {
  tickFlows(state, false);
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

// Runs `ip` with these arguments; true when it succeeded.
bool ip(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "ip");
  arguments.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, const_cast<char* const*>(arguments.data()),
                   environ) != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves this process (still one thread, before any socket is made) into a network namespace of
// its own whose loopback link holds kCountedPrefix. Needs root.
bool enterCountedNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "a network namespace of its own: %s\n", std::strerror(errno));
    return false;
  }
  if (!ip({"link", "set", "lo", "up"}) || !ip({"addr", "add", kCountedPrefix, "dev", "lo"})) {
    std::fprintf(stderr, "cannot set up the namespace's loopback link\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // MELVAR_BENCH_FLOWS_COUNTED=1: none and the largest size only, in a namespace of its own with
  // flows the meter counts (each one then also costs a flow-table lookup and a collector report).
  const char* countedSetting = std::getenv("MELVAR_BENCH_FLOWS_COUNTED");
  const bool counted = countedSetting != nullptr && std::strcmp(countedSetting, "1") == 0;
  if (counted) {
    if (!enterCountedNamespace()) return 1;
    firstAddress = kFirstCounted;
  }
  if (!counted) {
    benchmark::RegisterBenchmark("BM_CollectorReports", BM_CollectorReports)->Arg(100000);
  }
  // Size by size, so that one set of connections serves all the measurements of its size. The
  // dump alone also at 10, 1,000, 10,000 and 100,000 sockets (5 … 50,000 connections).
  const std::vector<int> sizes =
      counted ? std::vector<int>{0, 5, 500, 1000, 5000, 10000, 50000, 100000}
              : std::vector<int>{0, 5, 500, 1000, 5000, 10000, 50000, 100000};
  for (int n : sizes) {
    benchmark::RegisterBenchmark("BM_MeterDump", BM_MeterDump)
        ->Arg(n)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_FloorTcpDump", BM_FloorTcpDump)
        ->Arg(n)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    if (counted && n == 100000) {
      benchmark::RegisterBenchmark("BM_DumpParts", BM_DumpParts)
          ->ArgsProduct({{n}, {0, 1, 2}})
          ->MeasureProcessCPUTime()
          ->UseRealTime();
    }
    if (n == 5 || n == 500 || n == 5000 || (counted && n == 50000)) continue;
    benchmark::RegisterBenchmark("BM_SocketPath", BM_SocketPath)
        ->Arg(n)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_TickFlows", BM_TickFlows)
        ->Arg(n)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    if (n == 1000 || n == 10000 || n == 100000) {
      benchmark::RegisterBenchmark("BM_ReadingRhythm", BM_ReadingRhythm)
          ->Arg(n)
          ->Iterations(5)
          ->UseManualTime();
      benchmark::RegisterBenchmark("BM_OffScheduleReading", BM_OffScheduleReading)
          ->ArgsProduct({{n}, {0, 1}, {0, 1}})
          ->Iterations(5)
          ->UseManualTime();
    }
    if (counted) continue;
    if (n == 0 || n == 100000) {
      benchmark::RegisterBenchmark("BM_TickFlowsQuiet", BM_TickFlowsQuiet)
          ->Arg(n)
          ->MeasureProcessCPUTime()
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_SsTin", BM_SsTin)->Arg(n)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::size_t openFileLimit = melvar::bench::raiseOpenFileLimit();
  benchmark::AddCustomContext("open_file_limit", std::to_string(openFileLimit));
  benchmark::AddCustomContext("flows", counted ? "counted, in a namespace of its own" : "loopback");
  if (!floorRequests().ok()) {
    std::fprintf(stderr, "cannot open a sock_diag socket\n");
    return 1;
  }
  {
    // The application launched as for bench_tick, for the whole-refresh figures.
    const melvar::bench::AppHarness app;
    benchmark::RunSpecifiedBenchmarks();
  }
  flows.reset();
  melvar_socket_stop();
  benchmark::Shutdown();
  return 0;
}
