/*
 * Keeps a fixed table of descriptors that a poll loop watches for their owners, and hands results
 * back through two atomics in each owner. The loop collects entries with tickets, polls with the
 * table unlocked, then delivers the results; the owner asks `quiet` whether a read can be skipped
 * and calls `reading` before one. The registry mutex also keeps an owner from leaving while the
 * loop touches its atomics.
 */
#include "platform/host/linux/net/loop_polled.h"

#include <time.h>

#include <mutex>

namespace melvar::host {

struct LoopPolledAccess {
  static std::atomic<bool>& readable(LoopPolled& p) { return p.readable_; }
  static std::atomic<std::int64_t>& quietAt(LoopPolled& p) { return p.quietAt_; }
};

namespace {

struct Slot {
  LoopPolled* owner = nullptr;
  int fd = -1;
  // New at each join, so a ticket tells the slot's present holder from an earlier one.
  std::uint64_t serial = 0;
};

struct Registry {
  std::mutex mutex;
  Slot slots[kLoopPolledMax];
  std::uint64_t serials = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::int64_t loopPolledNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool LoopPolled::join(int fd) {
  // Gives up any earlier slot, and must run before the lock below, since `leave` takes the same
  // non-recursive mutex.
  leave();
  readable_.store(false);
  quietAt_.store(0);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (std::size_t i = 0; i < kLoopPolledMax; ++i) {
    Slot& slot = r.slots[i];
    if (slot.owner != nullptr) continue;
    slot.owner = this;
    slot.fd = fd;
    slot.serial = ++r.serials;
    slot_ = static_cast<int>(i);
    return true;
  }
  return false;
}

void LoopPolled::leave() {
  if (slot_ < 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.slots[slot_] = Slot{};
  slot_ = -1;
  quietAt_.store(0);
}

bool LoopPolled::quiet() const {
  if (slot_ < 0 || readable_.load()) return false;
  const std::int64_t at = quietAt_.load();
  // 0 means no empty look is on record. A look 19 ms old still counts, one of 20 ms does not.
  return at != 0 && loopPolledNow() - at < kTrustNanos;
}

void LoopPolled::reading() {
  // Before the read, so that what comes after it is looked for again.
  readable_.store(false);
  quietAt_.store(0);
}

std::size_t loopPolledEntries(pollfd* out, LoopPolledTicket* tickets) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::size_t count = 0;
  for (std::size_t i = 0; i < kLoopPolledMax; ++i) {
    const Slot& slot = r.slots[i];
    // One with something unread stays out until its owner reads: in the poll it would end
    // every wait at once.
    if (slot.owner == nullptr || LoopPolledAccess::readable(*slot.owner).load()) continue;
    out[count] = pollfd{slot.fd, POLLIN, 0};
    tickets[count] = LoopPolledTicket{static_cast<int>(i), slot.serial};
    ++count;
  }
  return count;
}

void loopPolledResults(const pollfd* polled, const LoopPolledTicket* tickets, std::size_t count,
                       std::int64_t at) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (std::size_t i = 0; i < count; ++i) {
    const Slot& slot = r.slots[tickets[i].slot];
    // If serial 5 left during the poll and serial 6 took its slot, the result for 5 is dropped.
    if (slot.owner == nullptr || slot.serial != tickets[i].serial) continue;
    // Errors and hang-ups count as readable too, so the owner's read meets them.
    if (polled[i].revents != 0) {
      LoopPolledAccess::quietAt(*slot.owner).store(0);
      LoopPolledAccess::readable(*slot.owner).store(true);
    } else {
      LoopPolledAccess::quietAt(*slot.owner).store(at);
    }
  }
}

}  // namespace melvar::host
