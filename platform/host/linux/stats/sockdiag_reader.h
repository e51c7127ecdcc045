// Reads the kernel's sock_diag messages from a byte buffer: a dump's replies or the socket-destroy
// notifications. Every length is checked before it is read; what cannot be framed is skipped.
#ifndef MELVAR_PLATFORM_HOST_LINUX_STATS_SOCKDIAG_READER_H
#define MELVAR_PLATFORM_HOST_LINUX_STATS_SOCKDIAG_READER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace melvar::host {

// One TCP socket as the kernel describes it.
struct FlowReport {
  std::uint64_t cookie = 0;
  std::uint8_t family = 0;  // AF_INET or AF_INET6
  std::uint8_t state = 0;   // TCP_ESTABLISHED...
  bool loopback = false;    // both ends in 127.0.0.0/8, ::1 or v4-mapped 127.0.0.0/8
  bool hasCounts = false;   // the message carried tcp_info long enough for both counts
  std::uint64_t bytesReceived = 0;
  std::uint64_t bytesAcked = 0;
  // The kernel's own name for the socket (ports, addresses, interface, cookie) as it sent it:
  // what a request for this one socket has to carry.
  std::array<std::uint8_t, 48> socketId{};
};

struct ReadResult {
  bool done = false;         // NLMSG_DONE seen: the dump is complete
  bool interrupted = false;  // the kernel flagged the dump as inconsistent
  int error = 0;             // a positive errno from NLMSG_ERROR; the dump is over
  std::size_t skipped = 0;   // messages (or trailing bytes) that could not be read
};

using FlowCallback = std::function<void(const FlowReport&)>;

// Walks the messages in `bytes`, calling `onFlow` for each well-formed socket message. Messages
// whose sequence number is not `expectedSeq` are skipped, unless `expectedSeq` is 0
// (notifications).
ReadResult readSockDiag(std::span<const std::uint8_t> bytes, std::uint32_t expectedSeq,
                        const FlowCallback& onFlow);

// The TCP connections opened either way (ActiveOpens + PassiveOpens) from the text of
// /proc/net/snmp; empty when the text does not hold both.
std::optional<std::uint64_t> readTcpOpens(std::string_view snmp);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_STATS_SOCKDIAG_READER_H
