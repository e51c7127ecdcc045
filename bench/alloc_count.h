// Counts heap allocations made by this process: every operator new and every malloc, calloc,
// realloc and aligned allocation that reaches the C library. Benchmarks read the counters around
// the code they measure.
#pragma once

#include <cstdint>

namespace bench {

struct AllocCounts {
  std::uint64_t all = 0;         // every thread
  std::uint64_t thisThread = 0;  // the thread that asks
};

AllocCounts allocCounts();

}  // namespace bench
