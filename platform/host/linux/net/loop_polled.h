// Descriptors that the main loop's one wait looks at for their owners, so that an owner learns
// from that look that nothing came and need not read to find out. The owners (the netlink
// watches) are in the executable and the loop is in the user-interface module: this is the one
// place both reach, and it knows nothing of GLib.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_LOOP_POLLED_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_LOOP_POLLED_H

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace melvar::host {

// One descriptor's standing with the main loop. The owner keeps it beside the descriptor.
class LoopPolled {
 public:
  // How long a look of the loop that found nothing stands for the descriptor: the wake-up that
  // follows the look, where a refresh reads its watches microseconds later. Whatever comes after
  // the look is seen by the loop's next one, and by the owner's read after that.
  static constexpr std::int64_t kTrustNanos = 20'000'000;

  LoopPolled() = default;
  ~LoopPolled() { leave(); }
  LoopPolled(const LoopPolled&) = delete;
  LoopPolled& operator=(const LoopPolled&) = delete;

  // Asks the main loop to look at `fd` from its next wait on; false when all places are taken
  // (then the owner reads as before). `fd` must stay open until `leave`.
  bool join(int fd);
  void leave();
  // True when the loop looked at the descriptor less than kTrustNanos ago, found nothing, and
  // nothing was seen since the owner's last read: the read would find nothing.
  bool quiet() const;
  // The owner is about to read all that is queued: the loop looks again from its next wait.
  void reading();

 private:
  friend struct LoopPolledAccess;
  std::atomic<bool> readable_{false};     // the loop saw something come, not yet read
  std::atomic<std::int64_t> quietAt_{0};  // CLOCK_MONOTONIC of the loop's last empty look
  int slot_ = -1;
};

// For the main loop's wait. A ticket names what one poll entry was for.
struct LoopPolledTicket {
  int slot = -1;
  std::uint64_t serial = 0;
};
constexpr std::size_t kLoopPolledMax = 4;

// Writes the descriptors to look at (those with nothing unread) into `out`, at most
// kLoopPolledMax, and returns how many.
std::size_t loopPolledEntries(pollfd* out, LoopPolledTicket* tickets);
// What the poll found for them, at CLOCK_MONOTONIC `at`; a descriptor left since is passed over.
void loopPolledResults(const pollfd* polled, const LoopPolledTicket* tickets, std::size_t count,
                       std::int64_t at);

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t loopPolledNow();

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_LOOP_POLLED_H
