#include "bench/loopback_flows.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace melvar::bench {
namespace {

// A worker connects this many clients before it accepts them: well under the listen backlog,
// so that no handshake is dropped and left to a retransmission a second later.
constexpr std::size_t kBatch = 256;

// What a worker reports once: its share open, or where it stopped.
struct Status {
  char ok = 0;
  char stage = 0;  // 'l' listen, 'c' connect, 'a' accept
  int error = 0;
  std::uint32_t made = 0;
};

// Closes with a reset, so no TIME_WAIT socket is left behind to weigh on later dumps.
void closeAbruptly(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

// Both ends of `count` connections to a listener of its own, held until told to end.
[[noreturn]] void work(in_addr_t address, std::size_t count, int report, int quit) {
  raiseOpenFileLimit();
  std::vector<int> held;
  held.reserve(2 * count);
  Status status;
  const auto fail = [&status](char stage) {
    status.stage = stage;
    status.error = errno;
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  socklen_t length = sizeof to;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // An accept that finds nothing would mean a lost handshake: give up rather than hang the run.
  const timeval patience{10, 0};
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&to), &length) != 0 ||
      setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0) {
    fail('l');
  } else {
    std::size_t made = 0;
    while (made < count && status.stage == 0) {
      const std::size_t batch = std::min(kBatch, count - made);
      std::size_t connected = 0;
      for (; connected < batch; ++connected) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          fail('c');
          if (fd >= 0) close(fd);
          break;
        }
        held.push_back(fd);
      }
      for (std::size_t i = 0; i < connected; ++i) {
        int fd;
        while ((fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
        }
        if (fd < 0) {
          if (status.stage == 0) fail('a');
          break;
        }
        held.push_back(fd);
      }
      if (status.stage == 0) made += batch;
    }
    status.made = static_cast<std::uint32_t>(made);
  }
  if (listener >= 0) close(listener);  // not a flow: keep it out of the dumps
  status.ok = status.stage == 0 ? 'y' : 'n';
  (void)!write(report, &status, sizeof status);
  char ignored;
  while (read(quit, &ignored, 1) < 0 && errno == EINTR) {
  }
  for (int fd : held) closeAbruptly(fd);
  _exit(0);
}

std::string describe(const Status& status) {
  const char* what = status.stage == 'l' ? "listen" : status.stage == 'c' ? "connect" : "accept";
  return std::string(what) + " after " + std::to_string(status.made) +
         " connections: " + std::strerror(status.error);
}

}  // namespace

std::size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::size_t>(limit.rlim_cur);
}

LoopbackFlows::LoopbackFlows(std::size_t count, std::uint32_t firstAddress) : count_(count) {
  if (count == 0) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error_ = std::string("getrlimit: ") + std::strerror(errno);
    return;
  }
  // A worker's own descriptors (pipes, listener, the standard three) leave room to spare in 64.
  const std::size_t hard = limit.rlim_max == RLIM_INFINITY
                               ? kMostPerWorker * 2 + 64
                               : static_cast<std::size_t>(limit.rlim_max);
  if (hard < 64 + 2) {
    error_ = "open-file hard limit too low: " + std::to_string(hard);
    return;
  }
  const std::size_t perWorker = std::min(kMostPerWorker, (hard - 64) / 2);
  const std::size_t workers = (count + perWorker - 1) / perWorker;
  workers_.reserve(workers);
  // Even shares: no worker near its limit while another holds few. An address each, so that
  // every worker's clients have a destination of their own.
  for (std::size_t i = 0; i < workers && error_.empty(); ++i) {
    start(firstAddress + static_cast<std::uint32_t>(i),
          count / workers + (i < count % workers ? 1 : 0));
  }
  // All of them connect at once; each answers when its share is open.
  for (std::size_t i = 0; i < workers_.size() && error_.empty(); ++i) await(i);
  if (!error_.empty()) endAll();
}

void LoopbackFlows::start(std::uint32_t address, std::size_t share) {
  int report[2];
  int quit[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(quit, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The other workers' pipes: a quit end held here would keep its worker from ever ending.
    for (const Worker& other : workers_) {
      close(other.report);
      close(other.quit);
    }
    close(report[0]);
    close(quit[1]);
    work(htonl(address), share, report[1], quit[0]);
  }
  close(report[1]);
  close(quit[0]);
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    close(quit[1]);
    return;
  }
  workers_.push_back(Worker{pid, report[0], quit[1]});
}

void LoopbackFlows::await(std::size_t index) {
  Status status;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&status);
  while (got < sizeof status) {
    const ssize_t n = read(workers_[index].report, bytes + got, sizeof status - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string who = "worker " + std::to_string(index + 1) + ": ";
  if (got < sizeof status) {
    error_ = who + "ended before it was ready";
  } else if (status.ok != 'y') {
    error_ = who + describe(status);
  }
}

LoopbackFlows::~LoopbackFlows() {
  endAll();
}

void LoopbackFlows::endAll() {
  // All are told first, so that they close their sockets side by side.
  for (Worker& worker : workers_) {
    if (worker.report >= 0) close(worker.report);
    if (worker.quit >= 0) close(worker.quit);
    // A worker still connecting never reads its pipe: end it (our own child) outright.
    if (!error_.empty() && worker.pid > 0) kill(worker.pid, SIGKILL);
  }
  for (const Worker& worker : workers_) {
    if (worker.pid <= 0) continue;
    while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  workers_.clear();
}

}  // namespace melvar::bench
