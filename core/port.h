// The core's few facts about the operating system, one source per system (port_linux.cpp,
// port_darwin.cpp) over the plain POSIX pieces they share (port_posix.cpp). The build compiles
// the one for its target; nothing else in the core names a call that differs between systems.
#ifndef MELVAR_CORE_PORT_H
#define MELVAR_CORE_PORT_H

#include <signal.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace melvar::core::port {

// How the names of VPN interfaces begin on this system (byte-wise, case-sensitive).
std::span<const std::string_view> tunnelPrefixes();

// Waits until one of `signals`, blocked in every thread, is pending and takes it. Returns its
// number; an interrupted wait is resumed.
int waitForSignal(const sigset_t& signals);
// Takes every signal of `signals` that is pending, without waiting.
void discardPendingSignals(const sigset_t& signals);

// Nanoseconds on a clock that never goes back and stands still while the system sleeps.
std::int64_t uptimeNanos();

// The user configuration folder. Without a usable home: "$HOME is not defined".
Expected<std::string> configDirectory();

// Plain POSIX, compiled for every system.
namespace posix {
// waitForSignal and discardPendingSignals with sigwait and sigpending only.
int sigwaitSignal(const sigset_t& signals);
void sigwaitDiscardPending(const sigset_t& signals);
}  // namespace posix

}  // namespace melvar::core::port

#endif  // MELVAR_CORE_PORT_H
