// The routing socket, in the shape of the BSD calls the default-route lookup makes. Numbers are
// the BSD ones, so the lookup reads the same on every host.
#ifndef MELVAR_PLATFORM_HOST_NET_ROUTING_SOCKET_H
#define MELVAR_PLATFORM_HOST_NET_ROUTING_SOCKET_H

#include <sys/types.h>

#include <cstddef>

namespace melvar::host {

inline constexpr int kPfRoute = 17;
inline constexpr int kSockRaw = 3;
inline constexpr int kSolSocket = 0xffff;
inline constexpr int kSoRcvTimeo = 0x1006;
inline constexpr int kAfInet = 2;
inline constexpr int kAfInet6 = 30;

class RoutingSocket {
 public:
  virtual ~RoutingSocket() = default;
  // Each returns what the system call of the same name returns, with errno set on failure.
  // setsockopt with kSolSocket/kSoRcvTimeo takes a `struct timeval`.
  virtual int socket(int domain, int type, int protocol) = 0;
  virtual int setsockopt(int fd, int level, int name, const void* value, unsigned length) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t length) = 0;
  virtual ssize_t read(int fd, void* data, std::size_t length) = 0;
  virtual int close(int fd) = 0;
  virtual pid_t getpid() = 0;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_NET_ROUTING_SOCKET_H
