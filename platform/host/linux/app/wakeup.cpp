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

  void wait(double seconds) override {
    int timeoutMs = 0;
    if (seconds > 0) {
      const double ms = std::ceil(seconds * 1000);
      timeoutMs = ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                       : static_cast<int>(ms);
    }
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) > 0 && (fd.revents & POLLIN)) {
      std::uint64_t count = 0;
      ssize_t ignored = read(fd_, &count, sizeof count);
      (void)ignored;
    }
  }

  void signal() override {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong that a retry would fix.
    ssize_t ignored = write(fd_, &one, sizeof one);
    (void)ignored;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Wakeup> makeWakeup() {
  return std::make_unique<EventFdWakeup>();
}

bool RunLoop::isMainThread() {
  return syscall(SYS_gettid) == getpid();
}

}  // namespace melvar::host
