#include "platform/host/linux/net/linux_routing_socket.h"

#include <arpa/inet.h>
#include <pthread.h>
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

std::size_t answerRouteRequest(const unsigned char* request, std::size_t length,
                               const RouteLookup& lookup, unsigned char* reply) {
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
  if (!(addrs & kRtaDst) || dstLength < 2 || dstLength > length - rtm::kHeaderSize) {
    errno = EINVAL;
    return 0;
  }

  // Echo the header and the destination, as the kernel does, then fill in the answer.
  const std::size_t replyLength = rtm::kHeaderSize + std::min<std::size_t>(dstLength, 128);
  std::memcpy(reply, request, rtm::kHeaderSize);
  std::memset(reply + rtm::kHeaderSize, 0, replyLength - rtm::kHeaderSize);
  std::memcpy(reply + rtm::kHeaderSize, dst, replyLength - rtm::kHeaderSize);
  storeAt<std::uint16_t>(reply, rtm::kMsgLen, static_cast<std::uint16_t>(replyLength));
  storeAt<std::uint32_t>(reply, rtm::kAddrs, kRtaDst);
  storeAt<std::uint16_t>(reply, rtm::kIndex, 0);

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

// Counts forks, so that a child notices it holds its parent's descriptors without asking the
// kernel on every call.
std::atomic<std::uint64_t> forkCount{0};
void countFork() {
  forkCount.fetch_add(1, std::memory_order_relaxed);
}
std::uint64_t forksSoFar() {
  static const bool registered = pthread_atfork(nullptr, nullptr, countFork) == 0;
  static_cast<void>(registered);
  return forkCount.load(std::memory_order_relaxed);
}

bool sameTime(const timeval& a, const timeval& b) {
  return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

}  // namespace

LinuxRoutingSocket::LinuxRoutingSocket() : forkSeen_(forksSoFar()), pid_(::getpid()) {
  pairs_.reserve(kReservedSockets);
}

LinuxRoutingSocket::~LinuxRoutingSocket() {
  for (const Pair& pair : pairs_) {
    ::close(pair.fd);
    ::close(pair.peer);
  }
}

void LinuxRoutingSocket::leaveParent() {
  const std::uint64_t forks = forksSoFar();
  if (forks == forkSeen_) return;
  forkSeen_ = forks;
  pid_ = ::getpid();
  for (const Pair& pair : pairs_) {
    ::close(pair.fd);
    ::close(pair.peer);
  }
  pairs_.clear();
  lookups_.reset();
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
  std::lock_guard lock(mutex_);
  leaveParent();
  for (Pair& pair : pairs_) {
    if (!pair.open) {
      pair.open = true;
      pair.wanted = timeval{0, 0};  // a new socket waits for ever until told otherwise
      return pair.fd;
    }
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0) return -1;
  Pair pair;
  pair.fd = ends[0];
  pair.peer = ends[1];
  pair.open = true;
  pairs_.push_back(pair);
  return pair.fd;
}

LinuxRoutingSocket::Pair* LinuxRoutingSocket::find(int fd) {
  leaveParent();
  for (Pair& pair : pairs_) {
    if (pair.fd == fd && pair.open) return &pair;
  }
  return nullptr;
}

int LinuxRoutingSocket::setsockopt(int fd, int level, int name, const void* value,
                                   unsigned length) {
  std::lock_guard lock(mutex_);
  Pair* pair = find(fd);
  if (pair == nullptr) {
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
  timeval timeout{};
  std::memcpy(&timeout, value, sizeof timeout);
  // The kernel already holds this time-out (every lookup sets the same one): nothing to tell it.
  if (!sameTime(timeout, pair->applied)) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) return -1;
    pair->applied = timeout;
  }
  pair->wanted = timeout;
  return 0;
}

ssize_t LinuxRoutingSocket::write(int fd, const void* data, std::size_t length) {
  int peer = -1;
  {
    std::lock_guard lock(mutex_);
    const Pair* pair = find(fd);
    if (pair != nullptr) peer = pair->peer;
  }
  if (peer < 0) {
    errno = EBADF;
    return -1;
  }
  if (data == nullptr) {
    errno = EFAULT;
    return -1;
  }
  Reply reply;
  reply.length = answerRouteRequest(
      static_cast<const unsigned char*>(data), length,
      [this](int family, const unsigned char* address, unsigned* oif) {
        const RouteAnswer answer = lookups_.lookup(family, address);
        *oif = answer.oif;
        return answer.error;
      },
      reply.bytes.data());
  if (reply.length == 0) return -1;
  std::lock_guard lock(mutex_);
  Pair* pair = find(fd);
  if (pair == nullptr) {  // closed meanwhile
    errno = EBADF;
    return -1;
  }
  if (pair->waiting == 0) {
    // A reader that never reads must not stall the writer: drop the reply, as a full routing
    // socket does.
    if (pair->count == kMaxHeld) {
      errno = ENOBUFS;
      return -1;
    }
    pair->held[(pair->first + pair->count) % kMaxHeld] = reply;
    ++pair->count;
    return static_cast<ssize_t>(length);
  }
  if (::send(pair->peer, reply.bytes.data(), reply.length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ENOBUFS;
    return -1;
  }
  ++pair->inKernel;
  return static_cast<ssize_t>(length);
}

ssize_t LinuxRoutingSocket::read(int fd, void* data, std::size_t length) {
  {
    std::lock_guard lock(mutex_);
    Pair* pair = find(fd);
    if (pair == nullptr) {
      errno = EBADF;
      return -1;
    }
    // What the kernel already holds came first.
    if (pair->count > 0 && pair->inKernel == 0) {
      if (data == nullptr && length > 0) {
        errno = EFAULT;
        return -1;
      }
      Reply& reply = pair->held[pair->first];
      pair->first = (pair->first + 1) % kMaxHeld;
      --pair->count;
      // A datagram socket hands out one message per read and drops what does not fit.
      const std::size_t n = std::min(length, reply.length);
      if (n > 0) std::memcpy(data, reply.bytes.data(), n);
      return static_cast<ssize_t>(n);
    }
    // A pair used before may still hold another socket's time-out.
    if (!sameTime(pair->wanted, pair->applied)) {
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &pair->wanted, sizeof pair->wanted) < 0) {
        return -1;
      }
      pair->applied = pair->wanted;
    }
    ++pair->waiting;
  }
  const ssize_t n = ::read(fd, data, length);
  const int saved = errno;
  std::lock_guard lock(mutex_);
  if (Pair* pair = find(fd); pair != nullptr) {
    --pair->waiting;
    if (n >= 0 && pair->inKernel > 0) --pair->inKernel;
  }
  errno = saved;
  return n;
}

int LinuxRoutingSocket::close(int fd) {
  std::lock_guard lock(mutex_);
  Pair* pair = find(fd);
  if (pair == nullptr) {
    errno = EBADF;
    return -1;
  }
  // Replies nobody read must not reach the pair's next user.
  if (pair->inKernel > 0) {
    unsigned char sink[kReplySize];
    while (::recv(pair->fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    pair->inKernel = 0;
  }
  pair->first = 0;
  pair->count = 0;
  pair->open = false;
  return 0;
}

pid_t LinuxRoutingSocket::getpid() {
  std::lock_guard lock(mutex_);
  leaveParent();
  return pid_;
}

}  // namespace melvar::host
