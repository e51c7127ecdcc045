// Turns the first SIGINT, SIGTERM or SIGHUP into one quit request, from an ordinary thread. A
// closing terminal or an ending session sends SIGHUP, and it deserves the same orderly end.
#ifndef MELVAR_CORE_QUIT_WATCHER_H
#define MELVAR_CORE_QUIT_WATCHER_H

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace melvar::core {

class QuitWatcher {
 public:
  QuitWatcher() = default;
  QuitWatcher(const QuitWatcher&) = delete;
  QuitWatcher& operator=(const QuitWatcher&) = delete;
  ~QuitWatcher() { stop(); }

  // Blocks the three signals in the calling thread, so every thread started later inherits the
  // block, and starts the thread that waits for them. Call before any other thread exists.
  void start();
  // Ends the watcher if it still waits, drops signals still pending so that none kills us on the
  // way out, and restores the signal mask found at start.
  void stop();

 private:
  // Shared with the watcher thread, which is detached: the platform may end the process from
  // inside its event loop, and a thread left unjoined then would be a leak.
  struct State {
    sigset_t signals{};
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool finished = false;
  };
  static void watch(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  pthread_t thread_{};
  sigset_t previousMask_{};
};

}  // namespace melvar::core

#endif  // MELVAR_CORE_QUIT_WATCHER_H
