/*
 * Checks how TrafficGraph stores samples, asks for redraws and passes its own width and clock to
 * the layout. The fixture's clock is a plain member that tests move by hand. The global operator
 * new is replaced with a counting one, so a test can compare the count before and after a run of
 * appends.
 */
#include "platform/ui/graph/traffic_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

namespace {
std::atomic<long> allocations{0};
}

// The replacements below pair malloc with free on purpose; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every allocation in this test program, so appends can be shown to make none.
void* operator new(std::size_t size) {
  ++allocations;
  // malloc(0) may return null, but operator new must return a usable pointer, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
// With sized deallocation the compiler may call this form instead of the one above, so both have
// to release through free.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using melvar::platform::TrafficGraph;

class GraphFixture : public ::testing::Test {
 protected:
  double clock_ = 500;
  // The lambda reads clock_ at each call. clock_ must stay declared first, so that it is
  // initialized before the graph that refers to it.
  TrafficGraph graph_{melvar::host::Rect{{0, 0}, {330, 260}}, [this] { return clock_; }};
};

TEST_F(GraphFixture, SamplesKeepTimeAndNeverGoNegative) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  graph_.addDownload(-5, nan, true);
  clock_ = 502.5;
  graph_.addDownload(1536, 12, false);
  ASSERT_EQ(graph_.count(), 2u);
  auto s = graph_.samples();
  EXPECT_EQ(s[0].time, 500);
  EXPECT_EQ(s[0].down, 0);
  EXPECT_EQ(s[0].up, 0);
  // -0.0 compares equal to 0, so only the sign bit shows that it was not stored.
  EXPECT_FALSE(std::signbit(s[0].down));
  EXPECT_TRUE(s[0].valid);
  EXPECT_EQ(s[1].time, 502.5);
  EXPECT_EQ(s[1].down, 1536);
  EXPECT_EQ(s[1].up, 12);
  EXPECT_FALSE(s[1].valid);
}

TEST_F(GraphFixture, TheOldestSampleMakesWayWithoutAllocating) {
  // Taken after the fixture has built the graph, so storage reserved by the constructor is not
  // counted; samples() is called only after the difference has been checked.
  long before = allocations;
  for (int i = 0; i < 321; ++i) {
    clock_ = i;
    graph_.addDownload(i, 2 * i, i % 2 == 0);
  }
  EXPECT_EQ(allocations - before, 0);
  ASSERT_EQ(graph_.count(), TrafficGraph::kCapacity);
  auto s = graph_.samples();
  // The 321 appends exceed the capacity by one, so the front is now sample 1, whose odd index made
  // it invalid.
  EXPECT_EQ(s.front().down, 1);  // sample 0 is gone
  EXPECT_FALSE(s.front().valid);
  EXPECT_EQ(s.back().down, 320);
  EXPECT_EQ(s.back().up, 640);
  for (std::size_t i = 1; i < s.size(); ++i) ASSERT_EQ(s[i].time, s[i - 1].time + 1);
}

TEST_F(GraphFixture, RedrawIsRequestedOnlyWhileTheWindowIsVisible) {
  graph_.addDownload(1, 1, true);
  EXPECT_FALSE(graph_.needsDisplay());
  melvar::host::Window window;
  graph_.setWindow(&window);
  graph_.addDownload(1, 1, true);
  EXPECT_FALSE(graph_.needsDisplay());
  window.visible = true;
  graph_.addDownload(1, 1, true);
  EXPECT_TRUE(graph_.needsDisplay());
}

TEST_F(GraphFixture, LayoutUsesTheViewsWidthAndClockAndMeasuresInPoints) {
  graph_.addDownload(10000, 0, true);
  clock_ += 100;
  auto layout = graph_.currentLayout();
  // Now is 100 seconds past the sample, which leaves 200 of 300 seconds to its left: 18 + 196 =
  // 214.
  EXPECT_DOUBLE_EQ(layout.panels[0].plot[0].point.x, 18 + 200.0 / 300 * 294);
  EXPECT_EQ(layout.panels[0].label.text, "↓ Загрузка  —");  // 100 s old: stale
  const auto& peak = layout.panels[0].peak;
  EXPECT_DOUBLE_EQ(peak.at.x + melvar::platform::systemTextWidth(peak.text, 10), 312);
  EXPECT_GT(melvar::platform::systemTextWidth(peak.text, 10), 40);
}

}  // namespace
