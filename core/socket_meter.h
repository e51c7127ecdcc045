// The bridge to socket statistics: all TCP and UDP bytes as one pseudo-counter.
#ifndef MELVAR_CORE_SOCKET_METER_H
#define MELVAR_CORE_SOCKET_METER_H

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "core/tracker.h"

namespace melvar::core {

inline constexpr const char* kSocketCounterName = "TCP/UDP";
inline constexpr const char* kSocketsUnavailable =
    "Статистика TCP/UDP недоступна в этой версии macOS";

// One "TCP/UDP" counter (Index 1) with the totals since collection started. `countedAt`, when
// given, is set to the monotonic time (the core's clock, in nanoseconds) that the totals stand
// for: the statistics service answers a little after it is asked, or much later after a stall.
Expected<std::vector<counter>> socketCounters(std::int64_t* countedAt = nullptr);
// Ends collection; the next socketCounters starts again from zero.
void stopSockets();

}  // namespace melvar::core

#endif  // MELVAR_CORE_SOCKET_METER_H
