#include <cerrno>

#include "core/port.h"

namespace melvar::core::port::posix {

int sigwaitSignal(const sigset_t& signals) {
  int number = 0;
  // sigwait reports its error as the result and may not set errno; EINTR is the only retry.
  while (sigwait(&signals, &number) == EINTR) {
  }
  return number;
}

void sigwaitDiscardPending(const sigset_t& signals) {
  for (;;) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) return;
    sigset_t ours;
    sigemptyset(&ours);
    bool any = false;
    for (int number = 1; number < NSIG; ++number) {
      if (sigismember(&signals, number) == 1 && sigismember(&pending, number) == 1) {
        sigaddset(&ours, number);
        any = true;
      }
    }
    // Only signals known to be pending are waited for, so this never blocks.
    if (!any) return;
    int taken = 0;
    sigwait(&ours, &taken);
  }
}

}  // namespace melvar::core::port::posix
