/*
 * Emulates a routing socket with a local SOCK_SEQPACKET pair for each socket: the caller holds one
 * end, and `peers_` maps it to the other, which stays inside the class. A write parses the
 * request, looks the route up and sends the finished reply into the inner end before it returns,
 * so a read on the caller's end finds it waiting. Malformed requests fail the write itself, while
 * a failed lookup travels in the reply's error field. `mutex_` covers the table and is not held
 * during lookups or socket I/O.
 */
#include "platform/host/linux/net/linux_routing_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/host/linux/net/route_query.h"
#include "platform/host/net/route_layout.h"

namespace melvar::host {
namespace {

constexpr std::size_t kMaxRequest = 2048;
// TEST-NET-2 and the documentation prefix: no network holds them, so the lookup lands on the
// default route. The wildcard itself would not do: Linux resolves it to a local route via lo.
constexpr unsigned char kProbe4[4] = {198, 51, 100, 1};
constexpr unsigned char kProbe6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool isZero(const unsigned char* p, std::size_t n) {
  return std::all_of(p, p + n, [](unsigned char b) { return b == 0; });
}

}  // namespace

int kernelRouteLookup(int linuxFamily, const unsigned char* address, unsigned* oif) {
  const RouteAnswer answer = lookupRoute(linuxFamily, address);
  *oif = answer.oif;
  return answer.error;
}

std::size_t answerRouteRequest(const unsigned char* request, std::size_t length, RouteLookup lookup,
                               unsigned char* reply) {
  // The 2 bytes past the header are the destination's length and family, so `dst[0]` and `dst[1]`
  // may be read below. The size is tested first because the header fields are loaded at fixed
  // offsets.
  if (length < rtm::kHeaderSize + 2 || length > kMaxRequest ||
      loadAt<std::uint16_t>(request, rtm::kMsgLen) != length) {
    errno = EINVAL;
    return 0;
  }
  if (request[rtm::kVersion] != kRtmVersion) {
    errno = EPROTONOSUPPORT;
    return 0;
  }
  if (request[rtm::kType] != kRtmGet) {
    errno = EOPNOTSUPP;
    return 0;
  }
  const std::uint32_t addrs = loadAt<std::uint32_t>(request, rtm::kAddrs);
  const unsigned char* dst = request + rtm::kHeaderSize;
  const std::size_t dstLength = dst[0];
  // The address length is the request's own claim: with 16 bytes after the header, a claim of 17
  // is refused, or the copy below would read past the request.
  if (!(addrs & kRtaDst) || dstLength < 2 || dstLength > length - rtm::kHeaderSize) {
    errno = EINVAL;
    return 0;
  }

  // Echo the header and the destination, as the kernel does, then fill in the answer.
  const std::size_t replyLength = rtm::kHeaderSize + std::min<std::size_t>(dstLength, 128);
  // The length byte can say up to 255, but the reply has room for 128 address bytes, so the copy
  // stops there.
  std::memcpy(reply, request, rtm::kHeaderSize);
  std::memset(reply + rtm::kHeaderSize, 0, replyLength - rtm::kHeaderSize);
  std::memcpy(reply + rtm::kHeaderSize, dst, replyLength - rtm::kHeaderSize);
  storeAt<std::uint16_t>(reply, rtm::kMsgLen, static_cast<std::uint16_t>(replyLength));
  // The copied header still carries the request's address bits and index. Just the destination
  // follows it here, and a failed lookup must not return the caller's index as an answer.
  storeAt<std::uint32_t>(reply, rtm::kAddrs, kRtaDst);
  storeAt<std::uint16_t>(reply, rtm::kIndex, 0);

  // Stands when neither branch runs, so an unknown family or an address too short for its family
  // is reported in the reply, not by a failed write. The minimum lengths are offset plus address:
  // 4 + 4 and 8 + 16.
  int error = EAFNOSUPPORT;
  unsigned oif = 0;
  const int family = dst[1];
  if (family == kAfInet && dstLength >= 8) {
    const unsigned char* address = dst + 4;  // sin_addr
    error = lookup(AF_INET, isZero(address, 4) ? kProbe4 : address, &oif);
  } else if (family == kAfInet6 && dstLength >= 24) {
    const unsigned char* address = dst + 8;  // sin6_addr
    error = lookup(AF_INET6, isZero(address, 16) ? kProbe6 : address, &oif);
  }
  if (error == ENETUNREACH || error == EHOSTUNREACH) error = ESRCH;  // "not in table"
  // The index field has 16 bits: interface 70000 would be stored as 4464, another interface, so it
  // becomes EOVERFLOW. Index 0 names no interface and counts as no route.
  if (error == 0 && (oif == 0 || oif > 0xffff)) error = oif == 0 ? ESRCH : EOVERFLOW;
  if (error == 0) {
    storeAt<std::uint16_t>(reply, rtm::kIndex, static_cast<std::uint16_t>(oif));
    storeAt<std::uint32_t>(reply, rtm::kFlags, 0x1u | 0x800u);  // RTF_UP | RTF_DONE
  }
  storeAt<std::int32_t>(reply, rtm::kErrno, error);
  return replyLength;
}

namespace {
constexpr std::size_t kReservedSockets = 4;
}  // namespace

LinuxRoutingSocket::LinuxRoutingSocket() {
  peers_.reserve(kReservedSockets);
}

LinuxRoutingSocket::~LinuxRoutingSocket() {
  for (const auto& [fd, peer] : peers_) {
    ::close(fd);
    ::close(peer);
  }
}

int LinuxRoutingSocket::socket(int domain, int type, int protocol) {
  if (domain != kPfRoute) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (type != kSockRaw) {
    errno = EPROTOTYPE;
    return -1;
  }
  if (protocol != 0 && protocol != kAfInet && protocol != kAfInet6) {
    errno = EPROTONOSUPPORT;
    return -1;
  }
  int pair[2];
  // SEQPACKET keeps message boundaries: two replies queued before a read stay two reads.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) return -1;
  std::lock_guard lock(mutex_);
  peers_.emplace_back(pair[0], pair[1]);
  return pair[0];
}

// Call with `mutex_` held, and keep it while using the iterator: another thread's `socket` or
// `close` may invalidate it.
LinuxRoutingSocket::Peers::iterator LinuxRoutingSocket::find(int fd) {
  return std::find_if(peers_.begin(), peers_.end(),
                      [fd](const std::pair<int, int>& p) { return p.first == fd; });
}

// Returns a copy of the descriptor, so the lock can end here. -1 means that `fd` was not made by
// this object or is already closed.
int LinuxRoutingSocket::peerOf(int fd) {
  std::lock_guard lock(mutex_);
  const auto it = find(fd);
  return it == peers_.end() ? -1 : it->second;
}

int LinuxRoutingSocket::setsockopt(int fd, int level, int name, const void* value,
                                   unsigned length) {
  if (peerOf(fd) < 0) {
    errno = EBADF;
    return -1;
  }
  if (level != kSolSocket || name != kSoRcvTimeo) {
    errno = ENOPROTOOPT;
    return -1;
  }
  if (value == nullptr || length < sizeof(timeval)) {
    errno = EINVAL;
    return -1;
  }
  // Set on the caller's end, where `read` blocks, with the host's own constants in place of the
  // emulated ones checked above.
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, value, sizeof(timeval));
}

ssize_t LinuxRoutingSocket::write(int fd, const void* data, std::size_t length) {
  const int peer = peerOf(fd);
  if (peer < 0) {
    errno = EBADF;
    return -1;
  }
  if (data == nullptr) {
    errno = EFAULT;
    return -1;
  }
  unsigned char reply[rtm::kHeaderSize + 128];
  const std::size_t replyLength =
      answerRouteRequest(static_cast<const unsigned char*>(data), length, kernelRouteLookup, reply);
  if (replyLength == 0) return -1;
  // A reader that never reads must not stall the writer: drop the reply, as a full routing
  // socket does.
  if (::send(peer, reply, replyLength, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ENOBUFS;
    return -1;
  }
  // Success reports the request's size, as a write does, whatever the size of the reply.
  return static_cast<ssize_t>(length);
}

ssize_t LinuxRoutingSocket::read(int fd, void* data, std::size_t length) {
  if (peerOf(fd) < 0) {
    errno = EBADF;
    return -1;
  }
  return ::read(fd, data, length);
}

int LinuxRoutingSocket::close(int fd) {
  int peer = -1;
  {
    std::lock_guard lock(mutex_);
    const auto it = find(fd);
    if (it == peers_.end()) {
      errno = EBADF;
      return -1;
    }
    peer = it->second;
    // The entry goes before the descriptors are closed: once closed, their numbers can be handed
    // to a concurrent `socket`, and a stale entry would then share its key with the new one.
    peers_.erase(it);
  }
  ::close(peer);
  return ::close(fd);
}

pid_t LinuxRoutingSocket::getpid() {
  return ::getpid();
}

}  // namespace melvar::host
