// Holds another process inside its open() of one file until the test lets it go: the kernel asks
// this gate before any open of the file goes on (a fanotify permission event), so a test can act
// at the very moment a program starts to read it, however small and fast the read. Needs root.
#ifndef MELVAR_TESTS_SUPPORT_OPEN_GATE_H
#define MELVAR_TESTS_SUPPORT_OPEN_GATE_H

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace melvar::testing {

class OpenGate {
 public:
  explicit OpenGate(const std::filesystem::path& file) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
    if (fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Every open still held goes on.
  ~OpenGate() {
    release();
    if (fd_ >= 0) ::close(fd_);
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  bool ready() const { return fd_ >= 0; }

  // Waits until `pid` is held in an open of the file; opens by anyone else go on at once.
  bool waitHeld(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      bool found = false;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        if (event->pid == pid) {
          held_.push_back(event->fd);
          found = true;
        } else {
          answer(event->fd);
        }
      }
      if (found) return true;
    }
    return false;
  }

  void release() {
    for (int event : held_) answer(event);
    held_.clear();
  }

 private:
  void answer(int event) {
    fanotify_response response{event, FAN_ALLOW};
    ssize_t ignored = ::write(fd_, &response, sizeof response);
    (void)ignored;
    ::close(event);
  }

  int fd_ = -1;
  std::vector<int> held_;
};

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_OPEN_GATE_H
