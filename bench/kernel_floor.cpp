/*
 * Sends netlink requests straight to the kernel and reads each answer, with only as much parsing
 * as is needed to find its end and add up link counters. Link dumps and route lookups take turns
 * on one routing socket, while TCP dumps have a socket-diagnostics one. Each request is sent and
 * answered before the next, and takes a fresh number from a shared sequence, by which the dump
 * reader tells its own messages from others. Both dumps go through that reader and its single
 * buffer, so one object serves one request at a time.
 */
#include "bench/kernel_floor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/host/linux/net/route_query.h"
#include "platform/host/linux/stats/sockdiag_request.h"

namespace melvar::bench {
namespace {

// Each recv takes one whole datagram; whatever did not fit in the buffer would be lost.
constexpr std::size_t kBufferSize = 64 * 1024;

// Counts every sendto and recv attempt, failed ones included, across all KernelFloor objects;
// opening and closing sockets is not counted.
std::uint64_t callCount = 0;

bool sendToKernel(int fd, const void* message, std::size_t length) {
  ++callCount;
  // The zeroed port id and group mask address the kernel itself rather than another process or a
  // multicast group.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(length);
}

}  // namespace

std::uint64_t KernelFloor::calls() {
  return callCount;
}

KernelFloor::KernelFloor() : buffer_(kBufferSize) {
  route_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  diag_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

KernelFloor::~KernelFloor() {
  if (route_ >= 0) close(route_);
  if (diag_ >= 0) close(diag_);
}

// Success comes only with NLMSG_DONE, since a dump may span many datagrams. The total is raw bytes
// received, headers included, while `messages` leaves out the closing one.
long KernelFloor::receiveDump(int fd, std::uint32_t seq, long* messages) {
  long total = 0;
  for (;;) {
    ++callCount;
    const ssize_t got = recv(fd, buffer_.data(), buffer_.size(), 0);
    if (got < 0) return -1;
    total += got;
    // Only the framing is walked, to find where the dump ends (and, for links, their counters).
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= static_cast<std::size_t>(got)) {
      nlmsghdr header;
      std::memcpy(&header, buffer_.data() + at, sizeof header);
      // A length below the header's own size, such as 0, would keep `at` from advancing properly.
      if (header.nlmsg_len < sizeof header) return -1;
      if (header.nlmsg_seq == seq) {
        if (header.nlmsg_type == NLMSG_DONE) return total;
        if (header.nlmsg_type == NLMSG_ERROR) return -1;
        if (messages != nullptr) ++*messages;
        if (header.nlmsg_type == RTM_NEWLINK) addLinkCounters(at, header.nlmsg_len);
      }
      // Messages start on 4-byte boundaries: one of length 45 puts the next 48 bytes on.
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

void KernelFloor::addLinkCounters(std::size_t at, std::size_t length) {
  std::size_t attribute = at + NLMSG_LENGTH(sizeof(ifinfomsg));
  const std::size_t end = at + length;
  while (attribute + sizeof(rtattr) <= end) {
    rtattr header;
    std::memcpy(&header, buffer_.data() + attribute, sizeof header);
    if (header.rta_len < sizeof header || attribute + header.rta_len > end) return;
    if (header.rta_type == IFLA_STATS64 &&
        header.rta_len >= RTA_LENGTH(sizeof(rtnl_link_stats64))) {
      rtnl_link_stats64 stats;
      // Copied out because attributes are only 4-byte aligned, while the counters are 64-bit.
      std::memcpy(&stats, buffer_.data() + attribute + RTA_LENGTH(0), sizeof stats);
      linkSum_ += stats.rx_bytes + stats.tx_bytes + stats.rx_packets + stats.tx_packets;
      ++links_;
      return;
    }
    attribute += RTA_ALIGN(header.rta_len);
  }
}

long KernelFloor::linkDump() {
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++seq_;
  request.info.ifi_family = AF_UNSPEC;
  if (!sendToKernel(route_, &request, sizeof request)) return -1;
  linkSum_ = 0;
  links_ = 0;
  const long got = receiveDump(route_, request.header.nlmsg_seq, nullptr);
  // True for the first successful dump, then only if the sum or the link count differs from the
  // last success: 1000 over 2 links, then 1000 over 3, counts as moved. A failed dump gives false
  // and keeps the old values for the next comparison.
  linksMoved_ = got >= 0 && !(linksSeen_ && linkSum_ == lastLinkSum_ && links_ == lastLinks_);
  if (got >= 0) {
    linksSeen_ = true;
    lastLinkSum_ = linkSum_;
    lastLinks_ = links_;
  }
  return got;
}

// Gives 1 when the kernel answers with a route, 0 for another reply such as an error message, and
// -1 if the exchange itself fails.
int KernelFloor::routeLookup(int linuxFamily) {
  // Both addresses lie in ranges reserved for documentation, so normally only a default route
  // matches them.
  const unsigned char probe4[4] = {198, 51, 100, 1};
  const unsigned char probe6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  alignas(nlmsghdr) unsigned char request[64];
  const std::size_t length = host::buildRouteQuery(
      request, sizeof request, linuxFamily, linuxFamily == AF_INET ? probe4 : probe6, ++seq_);
  if (length == 0) return -1;

  // On the socket kept open for the link dump, as the meter keeps one for its lookups.
  if (!sendToKernel(route_, request, length)) return -1;
  unsigned char reply[8192];
  ++callCount;
  const ssize_t got = recv(route_, reply, sizeof reply, 0);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return -1;
  nlmsghdr header;
  std::memcpy(&header, reply, sizeof header);
  return header.nlmsg_type == RTM_NEWROUTE ? 1 : 0;
}

long KernelFloor::tcpDump() {
  // The meter's own request: both families in one pass, loopback sockets left out by the kernel.
  alignas(nlmsghdr) std::uint8_t request[host::kTcpDumpRequestCapacity];
  const std::uint32_t seq = ++seq_;
  const std::size_t length = host::buildTcpDumpRequest(
      request, sizeof request, host::tcpStatesToFollow(), true, AF_UNSPEC, seq);
  if (length == 0 || !sendToKernel(diag_, request, length)) return -1;
  long sockets = 0;
  if (receiveDump(diag_, seq, &sockets) < 0) return -1;
  return sockets;
}

}  // namespace melvar::bench
