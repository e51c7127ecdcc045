// Shared set-up for the core tests: a fresh fake platform, a fresh core and a controlled clock.
#ifndef MELVAR_TESTS_CORE_CORE_FIXTURE_H
#define MELVAR_TESTS_CORE_CORE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/main.h"
#include "core/tracker.h"
#include "core/usage_store.h"
#include "tests/support/fake_platform.h"

namespace melvar::core::testing {

// Wall clock and monotonic clock that move only when told; the monotonic one can stay put while
// the wall clock jumps (a clock set back) and vice versa.
class FakeClock {
 public:
  Instant at;
  void install() {
    setClock([this] { return at; });
  }
  void advance(std::int64_t nanos) {
    at.monoNanos += nanos;
    std::int64_t total = at.wallNanos + nanos % 1'000'000'000;
    at.wallSeconds += nanos / 1'000'000'000 + total / 1'000'000'000;
    at.wallNanos = static_cast<std::int32_t>(total % 1'000'000'000);
  }
};

// 2025-03-07 12:00:00 UTC.
inline constexpr std::int64_t kMarch7Noon = 1741348800;

inline void setTimeZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

inline void resetCore() {
  melvar::testing::fake_platform::reset();
  theTracker = tracker{};
  speedMode = false;
  counterCapacity = kCounterCapacity;
  usagePath.clear();
  problemText.clear();
  lastSaved = usage{};
  lastSaveTime.reset();
  diagnosticsFile = -1;
  setClock({});
  setSleeper({});
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetCore();
    setTimeZone("UTC");
    clock.at = Instant{kMarch7Noon, 0, 5'000'000'000};
    clock.install();
  }
  void TearDown() override { resetCore(); }

  FakeClock clock;
};

// A scratch directory that stands in for the home directory; never the real one.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "melvar-test-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace melvar::core::testing

#endif  // MELVAR_TESTS_CORE_CORE_FIXTURE_H
