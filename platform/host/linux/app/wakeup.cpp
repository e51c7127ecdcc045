// The run loop's sleep on Linux: poll() on an eventfd, which any thread writes to wake it. A
// poll-based wait leaves room for the file descriptors of system buses to join it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "platform/host/app/run_loop.h"

namespace melvar::host {
namespace {

class EventFdWakeup final : public Wakeup {
 public:
  EventFdWakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFdWakeup() override {
    if (fd_ >= 0) close(fd_);
  }
  EventFdWakeup(const EventFdWakeup&) = delete;
  EventFdWakeup& operator=(const EventFdWakeup&) = delete;

  static int timeout(double seconds) {
    if (!(seconds > 0)) return 0;
    const double ms = std::ceil(seconds * 1000);
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(ms);
  }

  void wait(double seconds) override {
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, timeout(seconds)) > 0 && (fd.revents & POLLIN)) {
      std::uint64_t count = 0;
      ssize_t ignored = read(fd_, &count, sizeof count);
      (void)ignored;
    }
  }

  void waitWatching(double seconds, std::span<RunLoopSource::Descriptor> fds) override {
    // The eventfd first, then the sources' descriptors, in one poll.
    polled_.assign(1, pollfd{fd_, POLLIN, 0});
    for (const auto& d : fds) polled_.push_back(pollfd{d.fd, d.events, 0});
    if (poll(polled_.data(), polled_.size(), timeout(seconds)) > 0 &&
        (polled_[0].revents & POLLIN)) {
      std::uint64_t count = 0;
      ssize_t ignored = read(fd_, &count, sizeof count);
      (void)ignored;
    }
    for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = polled_[i + 1].revents;
  }

  void signal() override {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong that a retry would fix.
    ssize_t ignored = write(fd_, &one, sizeof one);
    (void)ignored;
  }

 private:
  int fd_;
  std::vector<pollfd> polled_;  // reused: a wait allocates nothing once it has grown
};

}  // namespace

std::unique_ptr<Wakeup> makeWakeup() {
  return std::make_unique<EventFdWakeup>();
}

bool RunLoop::isMainThread() {
  return syscall(SYS_gettid) == getpid();
}

}  // namespace melvar::host
