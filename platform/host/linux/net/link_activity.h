// Whether any interface counter of the namespace moved, as the link dumps see it. A TCP byte
// count cannot move without a packet through some interface (loopback included), so a socket
// dump may be skipped while no counter moved since the link dump before the last socket dump.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_LINK_ACTIVITY_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_LINK_ACTIVITY_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace melvar::host {

class LinkActivity {
 public:
  // More links than this are never judged quiet.
  static constexpr std::size_t kMaxLinks = 512;

  // What one complete link dump saw: each link's index and the sum of all its counters. Every
  // counter only grows while its link exists, so the same links with the same sum mean that no
  // counter moved. Called by one thread at a time.
  void noteDump(std::uint64_t counterSum, const std::uint32_t* indexes, std::size_t links);

  // Any thread. The latest complete link dump, to be taken before a socket dump starts.
  std::uint64_t mark() const { return seen_.load(std::memory_order_acquire); }
  // Any thread. True when a link dump newer than `mark` exists and none of the dumps since
  // `mark` saw a counter move.
  bool quietSince(std::uint64_t mark) const {
    const std::uint64_t seen = seen_.load(std::memory_order_acquire);
    return seen > mark && moved_.load(std::memory_order_acquire) <= mark;
  }

 private:
  std::atomic<std::uint64_t> seen_{0};   // dumps noted so far
  std::atomic<std::uint64_t> moved_{0};  // the latest dump that differed from the one before
  // The last dump, read and written by the noting thread only.
  std::uint64_t sum_ = 0;
  std::size_t links_ = 0;
  bool judged_ = false;  // sum_ and indexes_ hold a dump that fitted
  std::array<std::uint32_t, kMaxLinks> indexes_{};
};

// The process's: fed by the interface list, read by the statistics service.
LinkActivity& processLinkActivity();

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_LINK_ACTIVITY_H
