#include "platform/host/linux/stats/sockdiag_socket.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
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

constexpr std::uint32_t bit(int state) {
  return std::uint32_t{1} << state;
}

// One step of the kernel's socket filter: a host condition (an address prefix of the source or
// the destination, any port) or an unconditional jump.
struct Step {
  std::uint8_t code;  // INET_DIAG_BC_S_COND, INET_DIAG_BC_D_COND or INET_DIAG_BC_JMP
  std::uint8_t family = 0;
  std::uint8_t prefixLength = 0;
  std::array<std::uint8_t, 16> address{};
  std::size_t addressLength = 0;
  int onNo = 0;  // where a condition that does not hold (and a jump, always) goes: a step's index
};
constexpr int kAccept = 6;  // the end: the socket is described
constexpr int kReject = 7;  // past the end: it is left out

// The filter the kernel runs on every socket before it describes it: a socket both of whose
// ends are loopback ones (127.0.0.0/8, which the kernel also matches in v4-mapped addresses, or
// ::1) is left out, so that it costs neither a message nor its tcp_info. A condition that holds
// goes on to the next step (the kernel checks the program along that path), one that does not
// jumps; the jumps say "not loopback" (accept) or "loopback" (reject).
const std::vector<std::uint8_t>& notLoopbackFilter() {
  static const std::vector<std::uint8_t> program = [] {
    constexpr std::array<std::uint8_t, 16> k127{127};
    constexpr std::array<std::uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Step steps[] = {
        {INET_DIAG_BC_S_COND, AF_INET, 8, k127, 4, 3},
        {INET_DIAG_BC_D_COND, AF_INET, 8, k127, 4, 3},
        {INET_DIAG_BC_JMP, 0, 0, {}, 0, kReject},
        {INET_DIAG_BC_S_COND, AF_INET6, 128, kOne, 16, kAccept},
        {INET_DIAG_BC_D_COND, AF_INET6, 128, kOne, 16, kAccept},
        {INET_DIAG_BC_JMP, 0, 0, {}, 0, kReject},
    };
    std::size_t at[8] = {0};
    for (int i = 0; i < 6; ++i) {
      const bool condition = steps[i].code != INET_DIAG_BC_JMP;
      at[i + 1] = at[i] + sizeof(inet_diag_bc_op) +
                  (condition ? sizeof(inet_diag_hostcond) + steps[i].addressLength : 0);
    }
    at[kReject] = at[kAccept] + 4;
    std::vector<std::uint8_t> out(at[kAccept]);
    for (int i = 0; i < 6; ++i) {
      const Step& step = steps[i];
      inet_diag_bc_op op{};
      op.code = step.code;
      op.yes = static_cast<std::uint8_t>(at[i + 1] - at[i]);
      op.no = static_cast<std::uint16_t>(at[step.onNo] - at[i]);
      std::memcpy(out.data() + at[i], &op, sizeof op);
      if (step.code == INET_DIAG_BC_JMP) continue;
      inet_diag_hostcond host{};
      host.family = step.family;
      host.prefix_len = step.prefixLength;
      host.port = -1;
      std::memcpy(out.data() + at[i] + sizeof op, &host, sizeof host);
      std::memcpy(out.data() + at[i] + sizeof op + sizeof host, step.address.data(),
                  step.addressLength);
    }
    return out;
  }();
  return program;
}

}  // namespace

std::uint32_t tcpStatesWithBytes() {
  return bit(TCP_ESTABLISHED) | bit(TCP_FIN_WAIT1) | bit(TCP_FIN_WAIT2) | bit(TCP_CLOSE) |
         bit(TCP_CLOSE_WAIT) | bit(TCP_LAST_ACK) | bit(TCP_CLOSING);
}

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
  return std::make_unique<SockDiagSocket>(std::move(dump), std::move(events));
}

bool SockDiagSocket::available() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  close(fd);
  return true;
}

SockDiagSocket::SockDiagSocket(Socket dump, Socket events)
    : dump_(std::move(dump)), events_(std::move(events)), buffer_(kBufferSize) {}

SockDiagSocket::~SockDiagSocket() = default;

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
  const std::vector<std::uint8_t>& filter = notLoopbackFilter();
  alignas(nlmsghdr) std::uint8_t
      request[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(inet_diag_req_v2)) + MNL_ATTR_HDRLEN + 128] = {};
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = ++seq_ == 0 ? ++seq_ : seq_;  // 0 is kept for notifications
  const std::uint8_t extensions = 1 << (INET_DIAG_INFO - 1);
  if (legacy) {
    // Both families in one pass: this request type dumps with an unspecified family.
    header->nlmsg_type = TCPDIAG_GETSOCK;
    auto* req =
        static_cast<inet_diag_req*>(mnl_nlmsg_put_extra_header(header, sizeof(inet_diag_req)));
    req->idiag_family = family;
    req->idiag_ext = extensions;
    req->idiag_states = states;
  } else {
    header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    auto* req = static_cast<inet_diag_req_v2*>(
        mnl_nlmsg_put_extra_header(header, sizeof(inet_diag_req_v2)));
    req->sdiag_family = family;
    req->sdiag_protocol = IPPROTO_TCP;
    req->idiag_ext = extensions;
    req->idiag_states = states;
  }
  mnl_attr_put(header, INET_DIAG_REQ_BYTECODE, filter.size(), filter.data());
  DumpOutcome outcome;
  if (mnl_socket_sendto(dump_.get(), header, header->nlmsg_len) < 0) {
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
    const ReadResult read = readSockDiag(datagram, header->nlmsg_seq, onFlow);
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
