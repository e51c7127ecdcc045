#include "platform/host/linux/net/route_query.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/host/linux/net/netlink_frames.h"

namespace melvar::host {
namespace {

constexpr timeval kReplyTimeout{1, 0};
constexpr int kMaxReceives = 8;
// A refresh asks for both families one after the other, microseconds apart. A notice that
// lands between the two looks is one the second look cannot tell from a notice a moment after
// it, which the next look hears: the first look's word stands for the second within this time.
constexpr std::int64_t kPairedLookNanos = 1'000'000;

std::int64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int keepOif(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) == 0) {
    *static_cast<const nlattr**>(data) = attr;
  }
  return MNL_CB_OK;
}

int onRoute(const nlmsghdr* nlh, void* data) {
  auto* answer = static_cast<RouteAnswer*>(data);
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) {
    answer->error = EBADMSG;
    return MNL_CB_STOP;
  }
  const nlattr* oif = nullptr;
  mnl_attr_parse(nlh, sizeof(rtmsg), keepOif, &oif);
  answer->oif = oif != nullptr ? mnl_attr_get_u32(oif) : 0;
  answer->error = answer->oif != 0 ? 0 : ENETUNREACH;
  return MNL_CB_STOP;
}

}  // namespace

std::size_t buildRouteQuery(unsigned char* out, std::size_t capacity, int linuxFamily,
                            const unsigned char* address, std::uint32_t seq) {
  const std::size_t addressLength = linuxFamily == AF_INET ? 4 : linuxFamily == AF_INET6 ? 16 : 0;
  const std::size_t length =
      MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(rtmsg)) + MNL_ATTR_HDRLEN + MNL_ALIGN(addressLength);
  if (addressLength == 0 || out == nullptr || capacity < length) return 0;
  std::memset(out, 0, length);
  nlmsghdr* nlh = mnl_nlmsg_put_header(out);
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  nlh->nlmsg_seq = seq;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(linuxFamily);
  rtm->rtm_dst_len = static_cast<unsigned char>(addressLength * 8);
  mnl_attr_put(nlh, RTA_DST, addressLength, address);
  return nlh->nlmsg_len;
}

int readRouteReply(const void* data, std::size_t length, std::uint32_t seq, std::uint32_t portid,
                   RouteAnswer& answer) {
  errno = 0;
  const int rc = mnl_cb_run(data, wholeMessages(data, length), seq, portid, onRoute, &answer);
  if (rc == MNL_CB_ERROR) {
    answer.oif = 0;
    answer.error = errno != 0 ? errno : EIO;
    return 0;
  }
  // A bare acknowledgement ends the exchange without a route.
  if (rc == MNL_CB_STOP && answer.error == 0 && answer.oif == 0) answer.error = ENETUNREACH;
  return rc == MNL_CB_STOP ? 0 : 1;
}

RouteLookupSocket::~RouteLookupSocket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

void RouteLookupSocket::reset() {
  std::lock_guard lock(mutex_);
  if (socket_ != nullptr) mnl_socket_close(socket_);
  socket_ = nullptr;
  stale_ = false;
  watch_.close();
  watchTried_ = false;
  asked_ = {};
  kept_ = {};
  lookedSlot_ = -1;
}

std::uint64_t RouteLookupSocket::questions() {
  std::lock_guard lock(mutex_);
  return questions_;
}

int RouteLookupSocket::open() {
  socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket_ == nullptr) return errno != 0 ? errno : EIO;
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0 ||
      setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &kReplyTimeout,
                 sizeof kReplyTimeout) < 0) {
    const int error = errno != 0 ? errno : EIO;
    mnl_socket_close(socket_);
    socket_ = nullptr;
    return error;
  }
  portid_ = mnl_socket_get_portid(socket_);
  return 0;
}

void RouteLookupSocket::dropStaleReplies() {
  alignas(nlmsghdr) unsigned char sink[8192];
  while (recv(mnl_socket_get_fd(socket_), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  stale_ = false;
}

RouteAnswer RouteLookupSocket::lookup(int linuxFamily, const unsigned char* address) {
  std::lock_guard lock(mutex_);
  RouteAnswer answer;
  if (socket_ == nullptr) {
    if (const int error = open(); error != 0) {
      answer.error = error;
      return answer;
    }
  }
  bool settled = false;
  const int slot = linuxFamily == AF_INET ? 0 : linuxFamily == AF_INET6 ? 1 : -1;
  if (slot < 0) return ask(linuxFamily, address, settled);
  const std::size_t length = slot == 0 ? 4 : 16;
  if (!watchTried_ && ++asked_[slot] >= 2) {
    // Routes change without a route notice of their own when their link goes down or their
    // address goes away (IPv4 drops them silently), or when a next hop they use changes.
    // Without the watch every lookup asks the kernel, as before.
    watchTried_ = true;
    watch_.open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE | 1u << (RTNLGRP_IPV6_RULE - 1) |
                1u << (RTNLGRP_NEXTHOP - 1));
  }
  Kept& kept = kept_[slot];
  if (watch_.isOpen()) {
    // Read before the question, never after: a change after this look is heard at the next.
    // The other family's look just before read it for both: one read per refresh.
    const std::int64_t at = monotonicNanos();
    if (lookedSlot_ >= 0 && lookedSlot_ != slot && at - lookedAt_ < kPairedLookNanos) {
      lookedSlot_ = -1;
    } else {
      if (watch_.heardNews()) kept_ = {};
      lookedSlot_ = slot;
      lookedAt_ = at;
    }
    if (kept.valid && std::memcmp(kept.address.data(), address, length) == 0) return kept.answer;
  }
  answer = ask(linuxFamily, address, settled);
  if (watch_.isOpen() && settled) {
    kept.valid = true;
    std::memcpy(kept.address.data(), address, length);
    kept.answer = answer;
  }
  return answer;
}

RouteAnswer RouteLookupSocket::ask(int linuxFamily, const unsigned char* address, bool& settled) {
  RouteAnswer answer;
  settled = false;
  // A lookup that gave up (a time-out, an error) may have left its answer behind.
  if (stale_) dropStaleReplies();
  alignas(nlmsghdr) unsigned char request[128];
  const std::uint32_t seq = ++seq_ == 0 ? ++seq_ : seq_;
  const std::size_t length = buildRouteQuery(request, sizeof request, linuxFamily, address, seq);
  if (length == 0) {
    answer.error = EAFNOSUPPORT;
    return answer;
  }
  ++questions_;
  if (mnl_socket_sendto(socket_, request, length) < 0) {
    answer.error = errno != 0 ? errno : EIO;
    return answer;
  }
  alignas(nlmsghdr) unsigned char reply[8192];
  for (int i = 0; i < kMaxReceives; ++i) {
    const ssize_t n = mnl_socket_recvfrom(socket_, reply, sizeof reply);
    if (n < 0) {
      answer.error = errno != 0 ? errno : EIO;
      stale_ = true;
      return answer;
    }
    // The late answer of an earlier lookup that gave up: not ours.
    if (static_cast<std::size_t>(n) >= sizeof(nlmsghdr) &&
        reinterpret_cast<const nlmsghdr*>(reply)->nlmsg_seq != seq) {
      continue;
    }
    if (readRouteReply(reply, static_cast<std::size_t>(n), seq, portid_, answer) == 0) {
      // The routing tables' own word (a route, or none, or a route that refuses) holds until
      // they change; a reply that could not be read does not.
      settled = answer.error != EBADMSG && answer.error != EPROTO && answer.error != EIO &&
                answer.error != ENOMEM && answer.error != ENOBUFS;
      return answer;
    }
  }
  stale_ = true;
  answer.error = EIO;
  return answer;
}

RouteAnswer lookupRoute(int linuxFamily, const unsigned char* address) {
  RouteLookupSocket once;
  return once.lookup(linuxFamily, address);
}

}  // namespace melvar::host
