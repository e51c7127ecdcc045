/*
 * Asks the routing socket which interface carries the default route and returns its index, or 0
 * when there is no usable answer. One request is built and written, then replies are read and
 * judged until one matches by process id, sequence number and type. Messages meant for others are
 * skipped, while a short or failed read ends the search. Each path that opened the socket also
 * closes it.
 */
#include "platform/counters/default_route.h"

#include <sys/time.h>

#include <cstring>

#include "core/boundary.h"
#include "platform/host/net/route_layout.h"
#include "platform/host/net/routing_socket.h"
#include "platform/host/services.h"

namespace melvar::platform {
namespace {

constexpr int kMaxReads = 16;
constexpr std::uint32_t kSeq = 1;

}  // namespace

std::size_t buildRouteRequest(int family, pid_t pid, unsigned char (&out)[kRouteRequestMax]) {
  using namespace melvar::host;
  // With a 92-byte header, the IPv4 request is 92 + 16 = 108 bytes and any other family's is 92 +
  // 28 = 120, which fills the buffer exactly.
  const std::uint8_t addressLength = family == kAfInet ? 16 : 28;
  const std::size_t length = rtm::kHeaderSize + addressLength;
  // The zeroes are part of the request: the address after the length and family bytes stays all
  // zero, which is the unspecified address being looked up.
  std::memset(out, 0, sizeof out);
  storeAt<std::uint16_t>(out, rtm::kMsgLen, static_cast<std::uint16_t>(length));
  out[rtm::kVersion] = kRtmVersion;
  out[rtm::kType] = kRtmGet;
  storeAt<std::uint32_t>(out, rtm::kAddrs, kRtaDst);
  storeAt<std::int32_t>(out, rtm::kPid, static_cast<std::int32_t>(pid));
  storeAt<std::int32_t>(out, rtm::kSeq, static_cast<std::int32_t>(kSeq));
  out[rtm::kHeaderSize] = addressLength;
  out[rtm::kHeaderSize + 1] = static_cast<unsigned char>(family);
  return length;
}

ReplyVerdict judgeRouteReply(const unsigned char* data, ssize_t length, pid_t pid) {
  using namespace melvar::host;
  // The header size is cast to a signed type so that a failed read's -1 compares as smaller. This
  // check must come first, because the loads below read inside the header.
  if (length < static_cast<ssize_t>(rtm::kHeaderSize)) return ReplyVerdict::kShort;
  if (loadAt<std::int32_t>(data, rtm::kPid) != static_cast<std::int32_t>(pid) ||
      loadAt<std::int32_t>(data, rtm::kSeq) != static_cast<std::int32_t>(kSeq) ||
      data[rtm::kType] != kRtmGet) {
    return ReplyVerdict::kNotOurs;
  }
  return ReplyVerdict::kAnswer;
}

int answerIndex(const unsigned char* data) {
  using namespace melvar::host;
  if (loadAt<std::int32_t>(data, rtm::kErrno) != 0) return 0;
  return loadAt<std::uint16_t>(data, rtm::kIndex);
}

}  // namespace melvar::platform

extern "C" int melvar_default_index(int family) {
  namespace host = melvar::host;
  using namespace melvar::platform;
  host::RoutingSocket& sock = *host::services().routingSocket;
  const int fd = sock.socket(host::kPfRoute, host::kSockRaw, family);
  if (fd < 0) return 0;
  // Each read waits at most 100 ms, so a silent socket cannot block the caller; the time-out then
  // arrives as a failed read and ends the loop.
  const timeval timeout{0, 100000};
  (void)sock.setsockopt(fd, host::kSolSocket, host::kSoRcvTimeo, &timeout, sizeof timeout);

  const pid_t pid = sock.getpid();
  unsigned char request[kRouteRequestMax];
  const std::size_t length = buildRouteRequest(family, pid, request);
  if (sock.write(fd, request, length) < 1) {
    sock.close(fd);
    return 0;
  }
  unsigned char reply[kRouteReplyBuffer];
  int result = 0;
  // The limit keeps a steady stream of unrelated routing messages from holding the caller here.
  for (int i = 0; i < kMaxReads; ++i) {
    const ssize_t n = sock.read(fd, reply, sizeof reply);
    const ReplyVerdict verdict = judgeRouteReply(reply, n, pid);
    if (verdict == ReplyVerdict::kShort) break;
    if (verdict == ReplyVerdict::kAnswer) {
      result = answerIndex(reply);
      break;
    }
  }
  sock.close(fd);
  return result;
}
