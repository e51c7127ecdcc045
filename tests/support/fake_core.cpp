/*
 * Defines the core's C entries so that each call is logged as text and then handed to an optional
 * hook, in one list that lasts until reset().
 */
#include "tests/support/fake_core.h"

#include "core/boundary.h"

namespace melvar::testing::fake_core {
namespace {

std::vector<std::string>& log() {
  static std::vector<std::string> calls;
  return calls;
}

std::function<void(const std::string&)>& hook() {
  static std::function<void(const std::string&)> h;
  return h;
}

void record(std::string call) {
  // Logged first, so a hook that reads calls() finds its own call last.
  log().push_back(call);
  if (hook()) hook()(call);
}

}  // namespace

const std::vector<std::string>& calls() {
  return log();
}

void reset() {
  log().clear();
  hook() = nullptr;
}

void setHook(std::function<void(const std::string& call)> h) {
  hook() = std::move(h);
}

}  // namespace melvar::testing::fake_core

extern "C" void melvar_tick(int reset) {
  // A non-zero reset logs as 1, so melvar_tick(5) gives tick(1).
  melvar::testing::fake_core::record(std::string("tick(") + (reset != 0 ? "1" : "0") + ")");
}

extern "C" void melvar_set_mode(int mode) {
  melvar::testing::fake_core::record(std::string("set_mode(") + (mode != 0 ? "1" : "0") + ")");
}

extern "C" void melvar_save(void) {
  melvar::testing::fake_core::record("save");
}
