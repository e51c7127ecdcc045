// How fast flows may close while the meter still counts every one of them: short TCP flows at a
// set rate, each carrying a known payload, while socket statistics are read every 2 s as the
// meter's refresh would. A rate counts as exact when the totals, once settled, hold every byte.
//
//   bench_closures [seconds per rate] [rate...]      prints one JSON object
//
// Needs root: the flows run in a network namespace of the program's own, between two ends of an
// address that is not a loopback one (loopback flows are not counted).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/boundary.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kAddress = "192.0.2.77";
constexpr std::uint16_t kPort = 7400;
constexpr std::size_t kPayload = 1000;
// The server receives the payload; the kernel counts each side's FIN as a byte received.
constexpr unsigned long long kReceivedPerFlow = kPayload + 2;
constexpr int kThreads = 8;

unsigned long long received() {
  unsigned long long in = 0;
  unsigned long long out = 0;
  unsigned long long age = 0;
  return melvar_socket_counters(&in, &out, &age) == 0 ? in : 0;
}

// Queries until two answers in a row agree, the way the meter's later refreshes would see them.
unsigned long long settled() {
  unsigned long long last = received();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    received();
    const unsigned long long now = received();
    if (now == last) return now;
    last = now;
  }
  return last;
}

int listener() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  inet_pton(AF_INET, kAddress, &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The payload, then an orderly close that the client begins. The client's TIME_WAIT is reused a
// second later (tcp_tw_reuse in this namespace); a reset instead would zero the client's counts
// before the kernel reports them.
bool oneFlow(const std::string& payload) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  inet_pton(AF_INET, kAddress, &address.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size());
  char byte;
  ok = ok && shutdown(fd, SHUT_WR) == 0 && recv(fd, &byte, 1, 0) == 0;
  close(fd);
  return ok;
}

struct Result {
  int rate = 0;
  double achieved = 0;
  unsigned long long flows = 0;
  unsigned long long expected = 0;
  unsigned long long counted = 0;
};

Result runAt(int rate, double seconds) {
  Result result;
  result.rate = rate;
  const unsigned long long base = settled();
  std::atomic<bool> stop{false};
  std::atomic<unsigned long long> flows{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> servers;
  std::vector<int> listeners;
  for (int t = 0; t < kThreads; ++t) {
    listeners.push_back(listener());
    servers.emplace_back([fd = listeners.back()] {
      for (;;) {
        const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        char buffer[4096];
        while (read(peer, buffer, sizeof buffer) > 0) {
        }
        close(peer);
      }
    });
  }
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      const std::string payload(kPayload, 'x');
      const double gap =
          static_cast<double>(kThreads) / rate;  // seconds between this thread's flows
      for (long i = 0;; ++i) {
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(gap * (i + t / double(kThreads))));
        if (due >= end) return;
        std::this_thread::sleep_until(due);
        if (!oneFlow(payload)) failed = true;
        flows.fetch_add(1);
      }
    });
  }
  // The meter's refresh, every 2 s, while the flows come and go.
  for (auto next = start + std::chrono::seconds(2); next < end; next += std::chrono::seconds(2)) {
    std::this_thread::sleep_until(next);
    received();
  }
  for (auto& c : clients) c.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : listeners) shutdown(fd, SHUT_RDWR);
  for (auto& s : servers) s.join();
  for (int fd : listeners) close(fd);
  result.flows = flows.load();
  result.achieved = result.flows / took;
  result.expected = failed ? 0 : result.flows * kReceivedPerFlow;
  result.counted = settled() - base;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 6;
  std::vector<int> rates;
  for (int i = 2; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty()) rates = {1000, 5000, 10000, 20000, 40000};
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 ||
      std::system("ip link set lo up && ip addr add 192.0.2.77/32 dev lo && "
                  "sysctl -qw net.ipv4.tcp_tw_reuse=1 'net.ipv4.ip_local_port_range=1024 65535'") !=
          0) {
    std::fprintf(stderr, "needs root for a network namespace of its own\n");
    return 1;
  }
  std::printf("{\"seconds_per_rate\":%g,\"runs\":[", seconds);
  double exactUpTo = 0;  // the highest rate reached with every byte counted
  bool first = true;
  for (const int rate : rates) {
    const Result r = runAt(rate, seconds);
    const bool exact = r.expected != 0 && r.counted == r.expected;
    if (exact && r.achieved > exactUpTo) exactUpTo = r.achieved;
    std::printf(
        "%s{\"rate\":%d,\"achieved\":%.0f,\"flows\":%llu,\"expected\":%llu,"
        "\"counted\":%llu,\"exact\":%s}",
        first ? "" : ",", r.rate, r.achieved, r.flows, r.expected, r.counted,
        exact ? "true" : "false");
    std::fflush(stdout);
    first = false;
  }
  std::printf("],\"exact_up_to\":%.0f}\n", exactUpTo);
  melvar_socket_stop();
  return 0;
}
