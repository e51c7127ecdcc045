/*
 * Turns raw netlink bytes and the kernel's text counters into plain values, with no system calls
 * and no state kept between calls. One path walks a buffer message by message, decodes each socket
 * message into a flow report and passes it to the caller's callback before moving on. The result
 * it returns tells whether the dump ended, was interrupted or failed, and how many messages were
 * passed over. The other path picks two TCP counters out of a names-and-values table and adds them
 * up.
 */
#include "platform/host/linux/stats/sockdiag_reader.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace melvar::host {
namespace {

// How far a tcp_info must reach to hold both byte counters. Its length varies between kernels, so
// payloads are measured against this and not against sizeof(tcp_info). The assertion below lets
// one length check cover both fields.
constexpr std::size_t kCountsEnd = offsetof(tcp_info, tcpi_bytes_received) + sizeof(std::uint64_t);
static_assert(offsetof(tcp_info, tcpi_bytes_acked) + sizeof(std::uint64_t) <= kCountsEnd);

static_assert(sizeof(inet_diag_sockid) == std::tuple_size_v<decltype(FlowReport::socketId)>);

// Netlink pads messages and attributes to four bytes: 17 becomes 20, while 20 stays 20.
constexpr std::size_t align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// Copies because the buffer promises no alignment for T. The caller must have checked that
// sizeof(T) bytes remain.
template <typename T>
T load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

bool isLoopback(std::uint8_t family, const std::array<std::uint8_t, 16>& a) {
  if (family == AF_INET) return a[0] == 127;
  static constexpr std::array<std::uint8_t, 10> kZeros{};
  if (std::memcmp(a.data(), kZeros.data(), kZeros.size()) != 0) return false;
  if (a[10] == 0xff && a[11] == 0xff) return a[12] == 127;  // ::ffff:127.x.x.x
  return a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 1;
}

// The socket message after its netlink header; false when it is too short to be one.
bool readFlow(const std::uint8_t* p, std::size_t len, FlowReport& out) {
  if (len < sizeof(inet_diag_msg)) return false;
  const auto msg = load<inet_diag_msg>(p);
  if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) return false;
  out = FlowReport{};
  out.family = msg.idiag_family;
  out.state = msg.idiag_state;
  // The low half comes first: halves 5 and 1 give 0x100000005. Widening before the shift keeps the
  // upper half.
  out.cookie = std::uint64_t{msg.id.idiag_cookie[0]} | std::uint64_t{msg.id.idiag_cookie[1]} << 32;
  std::array<std::uint8_t, 16> src;
  std::array<std::uint8_t, 16> dst;
  std::memcpy(src.data(), msg.id.idiag_src, src.size());
  std::memcpy(dst.data(), msg.id.idiag_dst, dst.size());
  // Both ends must be loopback, so a socket with an unset peer address does not qualify.
  out.loopback = isLoopback(out.family, src) && isLoopback(out.family, dst);
  std::memcpy(out.socketId.data(), &msg.id, sizeof msg.id);

  std::size_t at = align4(sizeof(inet_diag_msg));
  while (at + sizeof(nlattr) <= len) {
    const auto attr = load<nlattr>(p + at);
    // A length below the header size, zero included, could leave the loop standing still. The flow
    // read so far is still reported, only without counts.
    if (attr.nla_len < sizeof(nlattr) || attr.nla_len > len - at) break;  // garbled: stop here
    const std::size_t payload = attr.nla_len - sizeof(nlattr);
    // The mask strips the flag bits that share the type field. A tcp_info too short for the
    // counters leaves hasCounts false.
    if ((attr.nla_type & NLA_TYPE_MASK) == INET_DIAG_INFO && payload >= kCountsEnd) {
      const std::uint8_t* info = p + at + sizeof(nlattr);
      out.bytesAcked = load<std::uint64_t>(info + offsetof(tcp_info, tcpi_bytes_acked));
      out.bytesReceived = load<std::uint64_t>(info + offsetof(tcp_info, tcpi_bytes_received));
      out.hasCounts = true;
      break;  // the counts are all that is read of a socket's attributes
    }
    at += align4(attr.nla_len);
  }
  return true;
}

}  // namespace

ReadResult readSockDiag(std::span<const std::uint8_t> bytes, std::uint32_t expectedSeq,
                        const FlowCallback& onFlow) {
  ReadResult result;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    if (left < sizeof(nlmsghdr)) {
      ++result.skipped;
      break;
    }
    const auto header = load<nlmsghdr>(bytes.data() + at);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > left) {
      ++result.skipped;  // cannot be framed: nothing after it can be trusted either
      break;
    }
    const std::uint8_t* body = bytes.data() + at + sizeof(nlmsghdr);
    const std::size_t bodyLen = header.nlmsg_len - sizeof(nlmsghdr);
    // The last message may come without its padding: with 18 bytes left, an 18-byte message aligns
    // to 20 and is clamped to 18. Advancing here lets every later `continue` reach the next
    // message.
    at += std::min<std::size_t>(align4(header.nlmsg_len), left);

    // Checked before the type, so that a late DONE or error from another request cannot end this
    // one. Zero accepts any sequence number.
    if (expectedSeq != 0 && header.nlmsg_seq != expectedSeq) {
      ++result.skipped;
      continue;
    }
    if (header.nlmsg_flags & NLM_F_DUMP_INTR) result.interrupted = true;
    switch (header.nlmsg_type) {
      case NLMSG_DONE:
        result.done = true;
        return result;
      case NLMSG_ERROR: {
        if (bodyLen < sizeof(int)) {
          result.error = EPROTO;
          return result;
        }
        const int code = load<int>(body);
        if (code == 0) continue;  // an acknowledgement
        // The kernel sends negated errno values: -2 is reported as 2. Anything outside -4095 to -1
        // becomes EPROTO.
        result.error = code < 0 && code > -4096 ? -code : EPROTO;
        return result;
      }
      case NLMSG_NOOP:
        continue;
      case TCPDIAG_GETSOCK:
      case SOCK_DIAG_BY_FAMILY: {
        FlowReport flow;
        if (readFlow(body, bodyLen, flow)) {
          onFlow(flow);
        } else {
          ++result.skipped;
        }
        continue;
      }
      default:
        ++result.skipped;
        continue;
    }
  }
  return result;
}

namespace {

// The next line of `text` from `at` (without its newline), moving `at` past it; `whole` tells
// whether a newline ended it.
std::string_view nextLine(std::string_view text, std::size_t& at, bool* whole = nullptr) {
  const std::size_t end = std::min(text.find('\n', at), text.size());
  const std::string_view line = text.substr(at, end - at);
  if (whole != nullptr) *whole = end < text.size();
  at = end + 1;
  return line;
}

// Skips leading spaces; an empty result means the line is used up.
std::string_view nextWord(std::string_view line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  const std::size_t end = std::min(line.find(' ', at), line.size());
  const std::string_view word = line.substr(at, end - at);
  at = end;
  return word;
}

}  // namespace

std::optional<std::uint64_t> readTcpOpens(std::string_view snmp) {
  // Each protocol has two lines: its counters' names, then their values, in the same order.
  std::size_t at = 0;
  while (at < snmp.size()) {
    const std::string_view names = nextLine(snmp, at);
    // The colon and space keep out longer protocol names such as TcpExt.
    if (!names.starts_with("Tcp: ")) continue;
    bool whole = false;
    const std::string_view values = nextLine(snmp, at, &whole);
    // A line cut short may end within a number.
    if (!values.starts_with("Tcp: ") || !whole) return std::nullopt;
    std::uint64_t sum = 0;
    int found = 0;
    // Both cursors start just past the five characters of "Tcp: " and advance together, pairing
    // each name with its value.
    std::size_t n = 5;
    std::size_t v = 5;
    for (;;) {
      const std::string_view name = nextWord(names, n);
      const std::string_view value = nextWord(values, v);
      if (name.empty() || value.empty()) break;
      // Other columns are passed over unparsed, so a negative value there does no harm.
      if (name != "ActiveOpens" && name != "PassiveOpens") continue;
      std::uint64_t count = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
      if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
      sum += count;
      ++found;
    }
    // Both counters must appear exactly once: 12 active and 30 passive opens give 42, but one
    // alone gives no figure.
    if (found != 2) return std::nullopt;
    return sum;
  }
  return std::nullopt;
}

}  // namespace melvar::host
