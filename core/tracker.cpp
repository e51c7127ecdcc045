#include "core/tracker.h"

#include <limits>

#include "core/port.h"

namespace melvar::core {
namespace {

// A tally that reaches the largest count stays there. Wrapping would turn an all-time total into
// a small number that then passes for the truth and is saved as such; 16 EiB is more than any
// link moves, so only a damaged or hand-made file starts that close to the end.
void addTo(std::uint64_t& tally, std::uint64_t amount) {
  tally = amount > std::numeric_limits<std::uint64_t>::max() - tally
              ? std::numeric_limits<std::uint64_t>::max()
              : tally + amount;
}

}  // namespace

speeds tracker::sample(const Instant& now, const std::vector<counter>& counters, bool reset) {
  return sample(now, counters, reset, now.monoNanos);
}

speeds tracker::sample(const Instant& now, const std::vector<counter>& counters, bool reset,
                       std::int64_t countedAt) {
  // A day key that differs in any way starts a new day, also a clock set back.
  std::string day = dayKey(now);
  if (day != usage.Day) {
    usage.Day = day;
    usage.DayReceived = 0;
    usage.DaySent = 0;
  }

  std::unordered_map<std::string, counter> seen;
  seen.reserve(counters.size());
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  for (const counter& c : counters) {
    seen[c.Name] = c;
    auto found = previous.find(c.Name);
    if (found == previous.end() || found->second.Index != c.Index) continue;
    const counter& p = found->second;
    // A counter that went down restarted: it adds nothing in that direction.
    if (c.Received >= p.Received) addTo(received, c.Received - p.Received);
    if (c.Sent >= p.Sent) addTo(sent, c.Sent - p.Sent);
  }
  previous = std::move(seen);

  std::int64_t elapsed =
      lastCounted ? countedAt - *lastCounted : std::numeric_limits<std::int64_t>::max();
  double seconds = nanosToSeconds(elapsed);
  lastCounted = countedAt;

  // Tallied even on a reset sample: only the speed of a pause is suppressed, not its bytes.
  for (std::uint64_t* tally : {&usage.DayReceived, &usage.TotalReceived, &runReceived}) {
    addTo(*tally, received);
  }
  for (std::uint64_t* tally : {&usage.DaySent, &usage.TotalSent, &runSent}) addTo(*tally, sent);

  if (reset || !(seconds > 0)) return {};
  return {static_cast<double>(received) / seconds, static_cast<double>(sent) / seconds};
}

bool isTunnelName(const std::string& name) {
  for (std::string_view prefix : port::tunnelPrefixes()) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<counter> selectCounters(const std::vector<counter>& all,
                                    const std::vector<int>& defaultIndexes) {
  std::vector<counter> tunnels;
  for (const counter& c : all) {
    if (!isTunnelName(c.Name)) continue;
    for (int index : defaultIndexes) {
      if (index <= 0) continue;  // no usable default route for that family
      if (static_cast<std::uint32_t>(index) == c.Index) {
        tunnels.push_back(c);
        break;
      }
    }
  }
  return tunnels;
}

}  // namespace melvar::core
