// Turns successive counter snapshots into byte deltas, speeds and the day/total/run tallies.
#ifndef MELVAR_CORE_TRACKER_H
#define MELVAR_CORE_TRACKER_H

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"

namespace melvar::core {

// One traffic source: an interface, or the "TCP/UDP" pseudo-counter of socket statistics.
struct counter {
  std::string Name;
  std::uint32_t Index = 0;
  std::uint64_t Received = 0;
  std::uint64_t Sent = 0;

  bool operator==(const counter&) const = default;
};

// The tallies that outlive the process (through the usage file).
struct usage {
  std::string Day;  // local date, YYYY-MM-DD; empty until loaded or first sampled
  std::uint64_t DayReceived = 0;
  std::uint64_t DaySent = 0;
  std::uint64_t TotalReceived = 0;
  std::uint64_t TotalSent = 0;

  bool operator==(const usage&) const = default;
};

struct speeds {
  double down = 0;
  double up = 0;
};

class tracker {
 public:
  // Tallies the growth since the previous snapshot; speeds are zero on a reset sample. The speed
  // divides by the time between the moments the two snapshots stand for (`countedAt`, monotonic
  // nanoseconds; by default `now`'s), not between the samples: counts that are older than their
  // reading, by how much changing with a stall, must never show as a burst.
  speeds sample(const Instant& now, const std::vector<counter>& counters, bool reset);
  speeds sample(const Instant& now, const std::vector<counter>& counters, bool reset,
                std::int64_t countedAt);

  melvar::core::usage usage;
  std::unordered_map<std::string, counter> previous;
  std::optional<std::int64_t> lastCounted;
  std::uint64_t runReceived = 0;
  std::uint64_t runSent = 0;
};

// The core's one tracker; touched on the main thread only.
inline tracker theTracker;

// True for the names VPN software gives its interfaces.
bool isTunnelName(const std::string& name);

// The tunnel interfaces among `all` that carry one of the default routes (0 = no route),
// each taken once, in the order of `all`.
std::vector<counter> selectCounters(const std::vector<counter>& all,
                                    const std::vector<int>& defaultIndexes);

}  // namespace melvar::core

#endif  // MELVAR_CORE_TRACKER_H
