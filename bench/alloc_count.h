// Counts heap allocations made by this process: every operator new and every malloc, calloc,
// realloc and aligned allocation that reaches the C library. Benchmarks read the counters around
// the code they measure.
#ifndef MELVAR_BENCH_ALLOC_COUNT_H
#define MELVAR_BENCH_ALLOC_COUNT_H

#include <cstdint>

namespace melvar::bench {

struct AllocCounts {
  std::uint64_t all = 0;         // every thread
  std::uint64_t thisThread = 0;  // the thread that asks
};

AllocCounts allocCounts();

}  // namespace melvar::bench

#endif  // MELVAR_BENCH_ALLOC_COUNT_H
