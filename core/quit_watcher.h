// Turns the first SIGINT or SIGTERM into one quit request, from an ordinary thread.
#ifndef MELVAR_CORE_QUIT_WATCHER_H
#define MELVAR_CORE_QUIT_WATCHER_H

#include <signal.h>

#include <mutex>
#include <thread>

namespace melvar {

class QuitWatcher {
 public:
  QuitWatcher() = default;
  QuitWatcher(const QuitWatcher&) = delete;
  QuitWatcher& operator=(const QuitWatcher&) = delete;
  ~QuitWatcher() { stop(); }

  // Blocks both signals in the calling thread, so every thread started later inherits the
  // block, and starts the thread that waits for them. Call before any other thread exists.
  void start();
  // Ends the watcher if it still waits, drops signals still pending so that none kills us on the
  // way out, and restores the signal mask found at start.
  void stop();

 private:
  void watch();

  sigset_t signals_{};
  sigset_t previousMask_{};
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;
  bool finished_ = false;
};

}  // namespace melvar

#endif  // MELVAR_CORE_QUIT_WATCHER_H
