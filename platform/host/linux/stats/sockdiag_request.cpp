#include "platform/host/linux/stats/sockdiag_request.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <vector>

namespace melvar::host {
namespace {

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

std::uint32_t tcpStatesToFollow() {
  return tcpStatesWithBytes() | bit(TCP_SYN_SENT) | bit(TCP_SYN_RECV);
}

std::size_t buildTcpLookupRequest(std::uint8_t* out, std::size_t capacity, std::uint8_t family,
                                  const std::array<std::uint8_t, 48>& socketId, std::uint32_t seq) {
  static_assert(sizeof(inet_diag_sockid) == std::tuple_size_v<std::array<std::uint8_t, 48>>);
  static_assert(MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(inet_diag_req_v2)) == kTcpLookupRequestSize);
  if (out == nullptr || capacity < kTcpLookupRequestSize) return 0;
  std::memset(out, 0, kTcpLookupRequestSize);
  nlmsghdr* header = mnl_nlmsg_put_header(out);
  header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header->nlmsg_flags = NLM_F_REQUEST;
  header->nlmsg_seq = seq;
  auto* req =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(header, sizeof(inet_diag_req_v2)));
  req->sdiag_family = family;
  req->sdiag_protocol = IPPROTO_TCP;
  req->idiag_ext = 1 << (INET_DIAG_INFO - 1);
  req->idiag_states = tcpStatesToFollow();
  std::memcpy(&req->id, socketId.data(), sizeof req->id);
  return header->nlmsg_len;
}

std::size_t buildTcpDumpRequest(std::uint8_t* out, std::size_t capacity, std::uint32_t states,
                                bool legacy, std::uint8_t family, std::uint32_t seq) {
  const std::vector<std::uint8_t>& filter = notLoopbackFilter();
  const std::size_t body = legacy ? sizeof(inet_diag_req) : sizeof(inet_diag_req_v2);
  const std::size_t length =
      MNL_NLMSG_HDRLEN + MNL_ALIGN(body) + MNL_ATTR_HDRLEN + MNL_ALIGN(filter.size());
  if (out == nullptr || capacity < length) return 0;
  std::memset(out, 0, length);
  nlmsghdr* header = mnl_nlmsg_put_header(out);
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = seq;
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
  return header->nlmsg_len;
}

}  // namespace melvar::host
