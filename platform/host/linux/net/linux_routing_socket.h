// A routing socket emulated over RTNETLINK. Each socket is one end of a local datagram pair:
// a written RTM_GET is answered at once by queueing the reply on the other end, so reads and
// their time-out are those of a real socket. Closed pairs are kept for the next socket, and the
// route lookups share one netlink socket: a lookup then costs its question, its answer and the
// reply's way through the pair.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_ROUTING_SOCKET_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_ROUTING_SOCKET_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/host/linux/net/route_query.h"
#include "platform/host/net/routing_socket.h"

namespace melvar::host {

// The reply to one routing request, in rt_msghdr layout. Returns the reply's length (written to
// `reply`, which holds at least `rtm::kHeaderSize` + 128 bytes), or 0 with errno set when the
// request is malformed and the write itself must fail. Asks `lookup` for the route to a
// destination; a wildcard destination is replaced by an address no network holds, so that the
// family's default route (as policy routing picks it) answers.
using RouteLookup =
    std::function<int(int linuxFamily, const unsigned char* address, unsigned* oif)>;
std::size_t answerRouteRequest(const unsigned char* request, std::size_t length,
                               const RouteLookup& lookup, unsigned char* reply);
// A lookup on a socket of its own, in the calling thread's network namespace.
int kernelRouteLookup(int linuxFamily, const unsigned char* address, unsigned* oif);

class LinuxRoutingSocket final : public RoutingSocket {
 public:
  LinuxRoutingSocket();
  ~LinuxRoutingSocket() override;
  LinuxRoutingSocket(const LinuxRoutingSocket&) = delete;
  LinuxRoutingSocket& operator=(const LinuxRoutingSocket&) = delete;

  int socket(int domain, int type, int protocol) override;
  int setsockopt(int fd, int level, int name, const void* value, unsigned length) override;
  ssize_t write(int fd, const void* data, std::size_t length) override;
  ssize_t read(int fd, void* data, std::size_t length) override;
  int close(int fd) override;
  pid_t getpid() override;

 private:
  struct Pair {
    int fd = -1;    // ours: reads and the time-out happen here
    int peer = -1;  // where replies are queued
    bool open = false;
    int queued = 0;         // replies not yet read
    timeval wanted{0, 0};   // the receive time-out the socket's user set (0: none)
    timeval applied{0, 0};  // the one the kernel holds for `fd`
  };
  // The pair of an open socket, or null. Called with mutex_ held.
  Pair* find(int fd);
  // After a fork the child must not share its parent's descriptors.
  void leaveParent();

  std::mutex mutex_;
  std::vector<Pair> pairs_;
  RouteLookupSocket lookups_;
  std::uint64_t forkSeen_ = 0;
  pid_t pid_ = 0;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_ROUTING_SOCKET_H
