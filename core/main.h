// The process entry point and the core's side of the boundary.
#ifndef MELVAR_CORE_MAIN_H
#define MELVAR_CORE_MAIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/tracker.h"

namespace melvar::core {

// Title mode: speeds when set, today's volumes when clear. Main thread only.
inline bool speedMode = false;

inline constexpr int kCounterCapacity = 128;
// What melvar_counters returns when more interfaces qualify than the array holds.
inline constexpr int kCountersOverflow = -84;
// An interface index has 16 bits in the kernel's interface messages: no list holds more.
inline constexpr int kMaxCounterCapacity = 65536;
// The records the next reading of the interface list asks for: grown when a list did not fit.
// Main thread only.
inline int counterCapacity = kCounterCapacity;

// Every interface of the kernel list, in its order.
Expected<std::vector<counter>> allCounters();
// What the meter follows: the tunnels on a default route, else the "TCP/UDP" counter. When the
// counts stand for an earlier moment than the reading (socket statistics do), `countedAt` is set
// to it; otherwise it is left as the caller set it.
Expected<std::vector<counter>> counters(std::int64_t* countedAt = nullptr);
// Hands heap copies of the three texts to the platform for the duration of the call.
void display(const std::string& title, const std::string& details, const std::string& problem);
// Routes SIGINT, SIGTERM and SIGHUP to a quit request, opens the store, runs the event loop.
void applicationMode();

int entryPoint(int argc, char** argv);

}  // namespace melvar::core

#endif  // MELVAR_CORE_MAIN_H
