#include "core/quit_watcher.h"

#include <thread>

#include "core/boundary.h"
#include "core/port.h"

namespace melvar::core {

void QuitWatcher::start() {
  state_ = std::make_shared<State>();
  sigemptyset(&state_->signals);
  sigaddset(&state_->signals, SIGINT);
  sigaddset(&state_->signals, SIGTERM);
  sigaddset(&state_->signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &state_->signals, &previousMask_);
  std::thread watcher([state = state_] { watch(state); });
  thread_ = watcher.native_handle();
  watcher.detach();
}

void QuitWatcher::watch(const std::shared_ptr<State>& state) {
  port::waitForSignal(state->signals);
  std::lock_guard lock(state->mutex);
  // Only the first signal asks to quit; later ones stay pending, blocked, and are dropped at stop.
  if (!state->stopping) melvar_request_quit();
  state->finished = true;
  state->changed.notify_all();
}

void QuitWatcher::stop() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    // Aimed at the watcher alone, which is alive while it has not marked itself finished: it
    // wakes, sees that we are stopping, and asks nothing.
    if (!state_->finished) pthread_kill(thread_, SIGTERM);
    state_->changed.wait(lock, [this] { return state_->finished; });
  }
  port::discardPendingSignals(state_->signals);
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  state_.reset();
}

}  // namespace melvar::core
