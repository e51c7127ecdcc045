#include "platform/host/linux/stats/sockdiag_socket.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace melvar::host {
namespace {

// Large enough for the biggest dump datagram the kernel builds, so none arrives truncated.
constexpr std::size_t kBufferSize = 64 * 1024;
// The notifications are read as they come; the buffer only has to carry a burst while the queue
// is busy with a dump, or while the process is stopped. The kernel grants it as memory is used,
// and without privilege caps it at net.core.rmem_max.
constexpr int kEventBuffer = 8 << 20;
// The kernel answers a dump at once; the time-out only keeps a wedged socket from hanging a tick.
constexpr int kDumpTimeoutSeconds = 2;
// Requests sent at once: the kernel answers them all within the send, each in a datagram of its
// own, and a reply that finds the receive buffer full is dropped. Sixty-four of them (some 1.5 KiB
// each as the kernel accounts them) fit well within the default buffer.
constexpr std::size_t kLookupBatch = 64;

}  // namespace

void SockDiagSocket::Closer::operator()(mnl_socket* socket) const {
  mnl_socket_close(socket);
}

std::unique_ptr<SockDiagSocket> SockDiagSocket::open() {
  Socket dump(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
  if (!dump || mnl_socket_bind(dump.get(), 0, MNL_SOCKET_AUTOPID) < 0) return nullptr;
  timeval timeout{kDumpTimeoutSeconds, 0};
  setsockopt(mnl_socket_get_fd(dump.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  Socket events(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (events && mnl_socket_bind(events.get(), 0, MNL_SOCKET_AUTOPID) == 0) {
    const int fd = mnl_socket_get_fd(events.get());
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kEventBuffer, sizeof kEventBuffer) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kEventBuffer, sizeof kEventBuffer);
    }
    int joined = 0;
    for (int group : {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY}) {
      if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0) ++joined;
    }
    if (joined == 0) events.reset();
  } else {
    events.reset();
  }
  auto socket = std::make_unique<SockDiagSocket>(std::move(dump), std::move(events));
  // This namespace's, as it was when opened: the one whose sockets the dumps describe.
  socket->snmpFd_ = ::open("/proc/net/snmp", O_RDONLY | O_CLOEXEC);
  return socket;
}

bool SockDiagSocket::available() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  close(fd);
  return true;
}

SockDiagSocket::SockDiagSocket(Socket dump, Socket events)
    : dump_(std::move(dump)), events_(std::move(events)), buffer_(kBufferSize) {}

SockDiagSocket::~SockDiagSocket() {
  if (snmpFd_ >= 0) close(snmpFd_);
}

std::uint32_t SockDiagSocket::nextSeq() {
  return ++seq_ == 0 ? ++seq_ : seq_;  // 0 is kept for notifications
}

std::optional<std::uint64_t> SockDiagSocket::tcpOpens() {
  if (snmpFd_ < 0) return std::nullopt;
  // One read from the start: the kernel writes the whole text at once into a buffer this large,
  // and a text cut short before the TCP values end reads as no figure (the reader wants that
  // line whole), which only costs a dump.
  ssize_t got;
  do {
    got = pread(snmpFd_, buffer_.data(), buffer_.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  return readTcpOpens(
      {reinterpret_cast<const char*>(buffer_.data()), static_cast<std::size_t>(got)});
}

LookupOutcome SockDiagSocket::lookUpTcp(std::span<const FlowKey> keys, const FlowCallback& onFlow) {
  LookupOutcome outcome;
  for (std::size_t first = 0; first < keys.size(); first += kLookupBatch) {
    const std::size_t count = std::min(kLookupBatch, keys.size() - first);
    // The batch's sequence numbers follow each other, so that a reply is told to be its own
    // (and not a late one to an earlier request) by its number alone.
    if (seq_ > UINT32_MAX - count) seq_ = 0;
    const std::uint32_t firstSeq = seq_ + 1;
    seq_ += static_cast<std::uint32_t>(count);
    requests_.resize(count * kTcpLookupRequestSize);
    for (std::size_t i = 0; i < count; ++i) {
      buildTcpLookupRequest(requests_.data() + i * kTcpLookupRequestSize, kTcpLookupRequestSize,
                            keys[first + i].family, keys[first + i].socketId,
                            firstSeq + static_cast<std::uint32_t>(i));
    }
    if (mnl_socket_sendto(dump_.get(), requests_.data(), requests_.size()) < 0) {
      outcome.error = errno;
      return outcome;
    }
    for (std::size_t answered = 0; answered < count;) {
      const long got = receive(dump_.get(), true);
      if (got < 0) {
        outcome.error = static_cast<int>(-got);
        // What did come must not be read by the next request as its own.
        while (receive(dump_.get(), false) >= 0) {
        }
        return outcome;
      }
      const std::span<const std::uint8_t> datagram(buffer_.data(), static_cast<std::size_t>(got));
      if (datagram.size() < sizeof(nlmsghdr)) continue;
      nlmsghdr header;
      std::memcpy(&header, datagram.data(), sizeof header);
      if (header.nlmsg_seq < firstSeq || header.nlmsg_seq - firstSeq >= count) continue;
      ++answered;
      const ReadResult read = readSockDiag(datagram, header.nlmsg_seq, onFlow);
      if (read.error != 0 && read.error != ENOENT) outcome.refused = true;
    }
  }
  outcome.complete = !outcome.refused;
  return outcome;
}

DumpOutcome SockDiagSocket::dumpTcp(std::uint32_t states, const FlowCallback& onFlow) {
  if (!legacy_) return dumpPerFamily(states, onFlow);
  const DumpOutcome outcome = dumpOnce(states, true, AF_UNSPEC, onFlow);
  if (outcome.error == 0) return outcome;
  // A kernel without the old request type: ask per family from now on.
  const DumpOutcome perFamily = dumpPerFamily(states, onFlow);
  if (perFamily.error != 0) return outcome;
  legacy_ = false;
  return perFamily;
}

DumpOutcome SockDiagSocket::dumpPerFamily(std::uint32_t states, const FlowCallback& onFlow) {
  DumpOutcome v4 = dumpOnce(states, false, AF_INET, onFlow);
  if (v4.error != 0) return v4;
  const DumpOutcome v6 = dumpOnce(states, false, AF_INET6, onFlow);
  // A machine without IPv6 has no IPv6 sockets to miss.
  v4.complete = v4.complete && (v6.error == EAFNOSUPPORT || v6.error == ENOENT || v6.complete);
  return v4;
}

DumpOutcome SockDiagSocket::dumpOnce(std::uint32_t states, bool legacy, std::uint8_t family,
                                     const FlowCallback& onFlow) {
  alignas(nlmsghdr) std::uint8_t request[kTcpDumpRequestCapacity];
  const std::uint32_t seq = nextSeq();
  const std::size_t length =
      buildTcpDumpRequest(request, sizeof request, states, legacy, family, seq);
  DumpOutcome outcome;
  if (mnl_socket_sendto(dump_.get(), request, length) < 0) {
    outcome.error = errno;
    return outcome;
  }
  bool interrupted = false;
  for (;;) {
    const long got = receive(dump_.get(), true);
    if (got < 0) {
      outcome.error = static_cast<int>(-got);
      return outcome;
    }
    const std::span<const std::uint8_t> datagram(buffer_.data(), static_cast<std::size_t>(got));
    if (tap_) tap_(datagram);
    const ReadResult read = readSockDiag(datagram, seq, onFlow);
    interrupted = interrupted || read.interrupted || read.skipped != 0;
    if (read.error != 0) {
      outcome.error = read.error;
      return outcome;
    }
    if (read.done) {
      outcome.complete = !interrupted;
      return outcome;
    }
  }
}

bool SockDiagSocket::drainDestroyed(const FlowCallback& onFlow) {
  if (!events_) return false;
  bool intact = true;
  for (;;) {
    const long got = receive(events_.get(), false);
    if (got == -ENOBUFS) {
      intact = false;  // the kernel dropped notifications; read on past the gap
      continue;
    }
    if (got < 0) return intact;
    const ReadResult read =
        readSockDiag({buffer_.data(), static_cast<std::size_t>(got)}, 0, onFlow);
    if (read.skipped != 0) intact = false;
  }
}

int SockDiagSocket::eventDescriptor() const {
  return events_ ? mnl_socket_get_fd(events_.get()) : -1;
}

int SockDiagSocket::eventBuffer() const {
  int size = 0;
  socklen_t length = sizeof size;
  if (!events_ ||
      getsockopt(mnl_socket_get_fd(events_.get()), SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) {
    return 0;
  }
  return size;
}

long SockDiagSocket::receive(mnl_socket* socket, bool wait) {
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t got =
        recvfrom(mnl_socket_get_fd(socket), buffer_.data(), buffer_.size(), wait ? 0 : MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // Only the kernel speaks for sock_diag; anything else sent to our port is ignored.
    if (fromLen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    return got;
  }
}

}  // namespace melvar::host
