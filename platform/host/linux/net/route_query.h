// The RTNETLINK route lookup behind the emulated routing socket: which interface the kernel
// would send a packet for one address out of, policy rules included.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_ROUTE_QUERY_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_ROUTE_QUERY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/host/linux/net/netlink_watch.h"

struct mnl_socket;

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

// One RTNETLINK socket kept open for every lookup: a refresh asks twice, and opening, binding
// and closing a socket for each answer cost more system calls than the question. The socket
// belongs to the network namespace of the thread that made the first lookup (after `reset`, of
// the next one). Lookups from several threads take turns. None blocks longer than about a second.
//
// A family asked a second time gets a watch: a second socket that hears of every change to
// links, addresses, routes, rules and next hops. From then on the family's last answer is kept
// and given again for as long as the watch has heard nothing (a look costs one read that finds
// nothing, the two families asked together share one, and none right after the main loop's poll
// found the watch empty); any news, or news lost to a full socket,
// makes the next lookup ask the kernel again. A process that asks once, as a one-shot command does,
// pays nothing for the watch.
class RouteLookupSocket {
 public:
  RouteLookupSocket() = default;
  ~RouteLookupSocket();
  RouteLookupSocket(const RouteLookupSocket&) = delete;
  RouteLookupSocket& operator=(const RouteLookupSocket&) = delete;

  RouteAnswer lookup(int linuxFamily, const unsigned char* address);
  // Forgets the sockets and the kept answers; the next lookup opens a new one.
  void reset();
  // How many questions went to the kernel so far.
  std::uint64_t questions();

 private:
  struct Kept {
    bool valid = false;
    std::array<unsigned char, 16> address{};
    RouteAnswer answer;
  };
  int open();
  void dropStaleReplies();
  RouteAnswer ask(int linuxFamily, const unsigned char* address, bool& settled);

  std::mutex mutex_;
  mnl_socket* socket_ = nullptr;
  std::uint32_t portid_ = 0;
  std::uint32_t seq_ = 0;
  bool stale_ = false;  // an answer may still be queued from a lookup that gave up
  NetlinkWatch watch_;
  bool watchTried_ = false;     // not to be tried again before a reset
  std::array<int, 2> asked_{};  // lookups per family (IPv4, IPv6) before the watch
  std::array<Kept, 2> kept_{};
  // The family whose lookup read the watch last, and when; -1 once another lookup relied on it.
  int lookedSlot_ = -1;
  std::int64_t lookedAt_ = 0;
  std::uint64_t questions_ = 0;
};

// One lookup on a socket of its own, in the calling thread's network namespace.
RouteAnswer lookupRoute(int linuxFamily, const unsigned char* address);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_ROUTE_QUERY_H
