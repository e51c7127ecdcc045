// The two calls that must not allocate in the steady state, checked with the counting
// allocator: the interface walk on this machine's real interface list, and the graph append
// once the ring is full. A refresh's own allocations are only reported (bench_tick), not checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "bench/alloc_count.h"
#include "core/boundary.h"
#include "platform/ui/graph/traffic_graph.h"

namespace {

// Where allocated pointers are published, so the compiler cannot drop the allocations.
void* volatile sink = nullptr;

std::uint64_t allocationsOf(const std::function<void()>& work, int times) {
  const melvar::bench::AllocCounts before = melvar::bench::allocCounts();
  for (int i = 0; i < times; ++i) work();
  return melvar::bench::allocCounts().thisThread - before.thisThread;
}

TEST(SteadyState, InterfaceWalkAllocatesNothing) {
  melvar_counter records[128];
  const int first = melvar_counters(records, 128);
  ASSERT_GT(first, 0) << "the kernel's interface list could not be read";
  int last = 0;
  EXPECT_EQ(allocationsOf([&] { last = melvar_counters(records, 128); }, 50), 0u);
  EXPECT_EQ(last, first);
}

TEST(SteadyState, GraphAppendAllocatesNothingAlsoWhenTheRingIsFull) {
  double clock = 0;
  melvar::platform::TrafficGraph graph({{0, 0}, {330, 260}}, [&] { return clock; });
  const auto append = [&] {
    clock += 2;
    graph.addDownload(clock, clock / 2, true);
  };
  EXPECT_EQ(allocationsOf(append, 100), 0u);  // filling
  for (int i = 0; i < 300; ++i) append();
  ASSERT_EQ(graph.count(), melvar::platform::TrafficGraph::kCapacity);
  EXPECT_EQ(allocationsOf(append, 100), 0u);  // dropping the oldest each time
  EXPECT_EQ(graph.samples().back().down, clock);
}

// The counter must see what it claims to count, or the zeros above prove nothing.
TEST(SteadyState, TheCounterSeesAllocations) {
  EXPECT_EQ(allocationsOf(
                [] {
                  auto object = std::make_unique<int>(1);
                  sink = object.get();
                  void* block = std::malloc(64);
                  sink = block;
                  std::free(block);
                },
                3),
            6u);
}

}  // namespace
