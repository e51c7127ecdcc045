// A recording stand-in for the core's three entries (melvar_tick, melvar_set_mode,
// melvar_save), so the platform layer's calls can be checked in order.
#ifndef MELVAR_TESTS_SUPPORT_FAKE_CORE_H
#define MELVAR_TESTS_SUPPORT_FAKE_CORE_H

#include <functional>
#include <string>
#include <vector>

namespace melvar::testing::fake_core {

// "tick(1)", "tick(0)", "set_mode(1)", "save", in call order.
const std::vector<std::string>& calls();
void reset();
// Runs inside each recorded call, after it is recorded; clears with reset().
void setHook(std::function<void(const std::string& call)> hook);

}  // namespace melvar::testing::fake_core

#endif  // MELVAR_TESTS_SUPPORT_FAKE_CORE_H
