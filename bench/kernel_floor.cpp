#include "bench/kernel_floor.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace melvar::bench {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// The same states the meter asks for: those in which a socket can have moved bytes.
constexpr std::uint32_t kStates =
    (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE) |
    (1u << TCP_CLOSE_WAIT) | (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);

bool sendToKernel(int fd, const void* message, std::size_t length) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(length);
}

}  // namespace

KernelFloor::KernelFloor() : buffer_(kBufferSize) {
  route_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  diag_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

KernelFloor::~KernelFloor() {
  if (route_ >= 0) close(route_);
  if (diag_ >= 0) close(diag_);
}

long KernelFloor::receiveDump(int fd, std::uint32_t seq, long* messages) {
  long total = 0;
  for (;;) {
    const ssize_t got = recv(fd, buffer_.data(), buffer_.size(), 0);
    if (got < 0) return -1;
    total += got;
    // Only the framing is walked, to find where the dump ends.
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= static_cast<std::size_t>(got)) {
      nlmsghdr header;
      std::memcpy(&header, buffer_.data() + at, sizeof header);
      if (header.nlmsg_len < sizeof header) return -1;
      if (header.nlmsg_seq == seq) {
        if (header.nlmsg_type == NLMSG_DONE) return total;
        if (header.nlmsg_type == NLMSG_ERROR) return -1;
        if (messages != nullptr) ++*messages;
      }
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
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
  return receiveDump(route_, request.header.nlmsg_seq, nullptr);
}

int KernelFloor::routeLookup(int linuxFamily) {
  struct {
    nlmsghdr header;
    rtmsg route;
    nlattr attribute;
    unsigned char address[16];
  } request{};
  const std::size_t addressLength = linuxFamily == AF_INET ? 4 : 16;
  if (linuxFamily == AF_INET) {
    const unsigned char probe[4] = {198, 51, 100, 1};
    std::memcpy(request.address, probe, sizeof probe);
  } else {
    const unsigned char probe[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(request.address, probe, sizeof probe);
  }
  request.header.nlmsg_len =
      static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + NLA_HDRLEN + addressLength);
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(linuxFamily);
  request.route.rtm_dst_len = static_cast<unsigned char>(addressLength * 8);
  request.attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + addressLength);
  request.attribute.nla_type = RTA_DST;

  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  int result = -1;
  if (sendToKernel(fd, &request, request.header.nlmsg_len)) {
    unsigned char reply[8192];
    const ssize_t got = recv(fd, reply, sizeof reply, 0);
    if (got >= static_cast<ssize_t>(sizeof(nlmsghdr))) {
      nlmsghdr header;
      std::memcpy(&header, reply, sizeof header);
      result = header.nlmsg_type == RTM_NEWROUTE ? 1 : 0;
    }
  }
  close(fd);
  return result;
}

long KernelFloor::tcpDump() {
  // The old request type takes an unspecified family: both families in one pass.
  struct {
    nlmsghdr header;
    inet_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = TCPDIAG_GETSOCK;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = ++seq_;
  message.request.idiag_family = AF_UNSPEC;
  message.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  message.request.idiag_states = kStates;
  if (!sendToKernel(diag_, &message, sizeof message)) return -1;
  long sockets = 0;
  if (receiveDump(diag_, message.header.nlmsg_seq, &sockets) < 0) return -1;
  return sockets;
}

}  // namespace melvar::bench
