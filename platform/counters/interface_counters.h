// The interface counter snapshot: the kernel's interface list, walked into melvar_counter
// records.
#ifndef MELVAR_PLATFORM_COUNTERS_INTERFACE_COUNTERS_H
#define MELVAR_PLATFORM_COUNTERS_INTERFACE_COUNTERS_H

#include <cstddef>
#include <vector>

#include "core/boundary.h"

namespace melvar::platform {

inline constexpr int kNoMemory = -12;
inline constexpr int kInvalid = -22;
inline constexpr int kOverflow = -84;

// Kept from call to call and never released, so a steady-state refresh allocates nothing.
// A capacity of 0 means: measure before the next read.
extern std::vector<unsigned char> ifListBuffer;
extern std::size_t ifListCapacity;

// Walks `total` bytes of interface list into `records`: the number written, kInvalid for a
// message length that does not fit, kOverflow when more interfaces follow a full array.
int walkInterfaceList(const unsigned char* data, std::size_t total, melvar_counter* records,
                      int capacity);

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_COUNTERS_INTERFACE_COUNTERS_H
