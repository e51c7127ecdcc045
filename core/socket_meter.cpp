/*
 * Presents the platform's socket totals as a one-element counter list with a fixed name and index,
 * so successive readings can be matched.
 */
#include "core/socket_meter.h"

#include <algorithm>
#include <cstdint>

#include "core/boundary.h"
#include "core/clock.h"

namespace melvar::core {

Expected<std::vector<counter>> socketCounters(std::int64_t* countedAt) {
  unsigned long long received = 0;
  unsigned long long sent = 0;
  unsigned long long age = 0;
  if (melvar_socket_counters(&received, &sent, &age) != 0) return Error{kSocketsUnavailable};
  if (countedAt != nullptr) {
    // Capped before the cast: an age above INT64_MAX would turn negative and move the moment into
    // the future.
    const auto clamped = static_cast<std::int64_t>(std::min<unsigned long long>(age, INT64_MAX));
    *countedAt = now().monoNanos - clamped;
  }
  return std::vector<counter>{counter{kSocketCounterName, 1, received, sent}};
}

void stopSockets() {
  melvar_socket_stop();
}

}  // namespace melvar::core
