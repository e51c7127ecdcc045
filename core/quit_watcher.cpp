#include "core/quit_watcher.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "core/boundary.h"

namespace melvar {

void QuitWatcher::start() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, &previousMask_);
  stopping_ = false;
  finished_ = false;
  thread_ = std::thread([this] { watch(); });
}

void QuitWatcher::watch() {
  siginfo_t info{};
  while (sigwaitinfo(&signals_, &info) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  // Only the first signal asks to quit; later ones stay pending, blocked, and are dropped at stop.
  if (!stopping_) melvar_request_quit();
  finished_ = true;
}

void QuitWatcher::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Aimed at the watcher alone: it wakes, sees that we are stopping, and asks nothing.
    if (!finished_) pthread_kill(thread_.native_handle(), SIGTERM);
  }
  thread_.join();
  timespec immediately{0, 0};
  while (sigtimedwait(&signals_, nullptr, &immediately) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

}  // namespace melvar
