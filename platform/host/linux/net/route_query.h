// The RTNETLINK route lookup behind the emulated routing socket: which interface the kernel
// would send a packet for one address out of, policy rules included.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_ROUTE_QUERY_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_ROUTE_QUERY_H

#include <cstddef>
#include <cstdint>

namespace melvar::host {

struct RouteAnswer {
  int error = 0;          // errno of the lookup; 0 when oif names the interface
  std::uint32_t oif = 0;  // output interface index
};

// Builds an RTM_GETROUTE request for `address` (4 bytes for AF_INET, 16 for AF_INET6) into
// `out`; returns its length, or 0 when `capacity` is too small or the family unknown.
std::size_t buildRouteQuery(unsigned char* out, std::size_t capacity, int linuxFamily,
                            const unsigned char* address, std::uint32_t seq);

// Reads one received buffer: 0 when `answer` is settled (a route or an error), 1 when the
// buffer held nothing that answers the query.
int readRouteReply(const void* data, std::size_t length, std::uint32_t seq, std::uint32_t portid,
                   RouteAnswer& answer);

// Asks the calling thread's network namespace. Never blocks longer than about a second.
RouteAnswer lookupRoute(int linuxFamily, const unsigned char* address);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_ROUTE_QUERY_H
