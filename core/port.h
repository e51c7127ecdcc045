// The few facts of the core that differ from one operating system to another. Each system has
// its own port_<system>.cpp; the build compiles the one for its target.
#ifndef MELVAR_CORE_PORT_H
#define MELVAR_CORE_PORT_H

#include <span>
#include <string_view>

namespace melvar::port {

// How the names of VPN interfaces begin on this system (byte-wise, case-sensitive).
std::span<const std::string_view> tunnelPrefixes();

}  // namespace melvar::port

#endif  // MELVAR_CORE_PORT_H
