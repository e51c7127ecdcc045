#include "bench/loopback_flows.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace melvar::bench {
namespace {

// Closes with a reset, so no TIME_WAIT socket is left behind to weigh on later dumps.
void closeAbruptly(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

// The child's whole life: accept `count` connections, report, hold them until told to end.
[[noreturn]] void holdAccepted(int listener, std::size_t count, int report, int quit) {
  std::vector<int> accepted;
  accepted.reserve(count);
  char status = 'y';
  while (accepted.size() < count) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      status = 'n';
      break;
    }
    accepted.push_back(fd);
  }
  (void)!write(report, &status, 1);
  char ignored;
  while (read(quit, &ignored, 1) < 0 && errno == EINTR) {
  }
  for (int fd : accepted) closeAbruptly(fd);
  _exit(0);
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

LoopbackFlows::LoopbackFlows(std::size_t count) {
  if (count == 0) return;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error_ = std::string("listen: ") + std::strerror(errno);
    if (listener >= 0) close(listener);
    return;
  }
  int report[2];
  int quit[2];
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(quit, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(listener);
    return;
  }
  holder_ = fork();
  if (holder_ == 0) {
    close(report[0]);
    close(quit[1]);
    holdAccepted(listener, count, report[1], quit[0]);
  }
  close(listener);
  close(report[1]);
  close(quit[0]);
  holderPipe_ = quit[1];
  if (holder_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    return;
  }
  clients_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error_ = "connection " + std::to_string(i) + ": " + std::strerror(errno);
      if (fd >= 0) close(fd);
      break;
    }
    clients_.push_back(fd);
  }
  if (error_.empty()) {
    char status = 'n';
    if (read(report[0], &status, 1) != 1 || status != 'y') error_ = "the holder could not accept";
  }
  close(report[0]);
  if (!error_.empty()) closeAll();
}

LoopbackFlows::~LoopbackFlows() {
  closeAll();
}

void LoopbackFlows::closeAll() {
  for (int fd : clients_) closeAbruptly(fd);
  clients_.clear();
  if (holderPipe_ >= 0) close(holderPipe_);
  holderPipe_ = -1;
  if (holder_ > 0) {
    // A holder still waiting to accept never reads its pipe: end it (our own child) outright.
    if (!error_.empty()) kill(holder_, SIGKILL);
    while (waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  holder_ = -1;
}

}  // namespace melvar::bench
