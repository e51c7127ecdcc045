// A routing socket emulated over RTNETLINK. Each socket is one end of a local datagram pair:
// a written RTM_GET is answered at once by queueing the reply on the other end, so reads,
// their time-out and close are those of a real socket.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_ROUTING_SOCKET_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_ROUTING_SOCKET_H

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/host/net/routing_socket.h"

namespace melvar::host {

// The reply to one routing request, in rt_msghdr layout. Returns the reply's length (written to
// `reply`, which holds at least `rtm::kHeaderSize` + 128 bytes), or 0 with errno set when the
// request is malformed and the write itself must fail. Asks `lookup` for the route to a
// destination; a wildcard destination is replaced by an address no network holds, so that the
// family's default route (as policy routing picks it) answers.
using RouteLookup = int (*)(int linuxFamily, const unsigned char* address, unsigned* oif);
std::size_t answerRouteRequest(const unsigned char* request, std::size_t length, RouteLookup lookup,
                               unsigned char* reply);
// The RouteLookup the socket uses: the calling thread's network namespace.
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
  using Peers = std::vector<std::pair<int, int>>;  // our end, the end replies are queued on
  Peers::iterator find(int fd);
  // The kernel's end of the pair, or -1 when `fd` is not one of ours.
  int peerOf(int fd);

  std::mutex mutex_;
  // A lookup has one socket open at a time: a few slots made once keep a refresh from
  // allocating for them.
  Peers peers_;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_ROUTING_SOCKET_H
