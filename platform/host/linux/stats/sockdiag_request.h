// The TCP dump request the meter sends to the kernel's sock_diag service, built apart from the
// socket that sends it so that the benchmarks' bare floor sends the very same bytes.
#ifndef MELVAR_PLATFORM_HOST_LINUX_STATS_SOCKDIAG_REQUEST_H
#define MELVAR_PLATFORM_HOST_LINUX_STATS_SOCKDIAG_REQUEST_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace melvar::host {

// The TCP states in which a socket can carry bytes: listeners, TIME_WAIT and handshakes.
std::uint32_t tcpStatesWithBytes();
// What every dump asks for: the states with bytes and the handshakes, so that a connection still
// being made when it is dumped is known from then on, without waiting for a dump after it is up
// (listeners and TIME_WAIT are left out).
std::uint32_t tcpStatesToFollow();

// Room enough for any request buildTcpDumpRequest makes.
inline constexpr std::size_t kTcpDumpRequestCapacity = 256;

// Builds a dump of the TCP sockets in `states` (a bit per TCP state) with their tcp_info, of
// both families in one pass (`legacy`, the old request type, with `family` AF_UNSPEC) or of
// `family` alone, leaving out every socket both of whose ends are loopback ones. Returns the
// request's length, or 0 when `capacity` is too small.
std::size_t buildTcpDumpRequest(std::uint8_t* out, std::size_t capacity, std::uint32_t states,
                                bool legacy, std::uint8_t family, std::uint32_t seq);

// Room for one request buildTcpLookupRequest makes.
inline constexpr std::size_t kTcpLookupRequestSize = 16 + 56;

// Builds a request for one TCP socket of `family`, named by `socketId` as a dump described it
// (its cookie included, so that a socket made since on the same ports is not taken for it), with
// its tcp_info. Returns the request's length, or 0 when `capacity` is too small.
std::size_t buildTcpLookupRequest(std::uint8_t* out, std::size_t capacity, std::uint8_t family,
                                  const std::array<std::uint8_t, 48>& socketId, std::uint32_t seq);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_STATS_SOCKDIAG_REQUEST_H
