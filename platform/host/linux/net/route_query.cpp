#include "platform/host/linux/net/route_query.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/host/linux/net/netlink_frames.h"

namespace melvar::host {
namespace {

constexpr timeval kReplyTimeout{1, 0};
constexpr int kMaxReceives = 8;

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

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

RouteAnswer lookupRoute(int linuxFamily, const unsigned char* address) {
  RouteAnswer answer;
  Socket s(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!s || mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0 ||
      setsockopt(mnl_socket_get_fd(s.get()), SOL_SOCKET, SO_RCVTIMEO, &kReplyTimeout,
                 sizeof kReplyTimeout) < 0) {
    answer.error = errno != 0 ? errno : EIO;
    return answer;
  }
  alignas(nlmsghdr) unsigned char request[128];
  constexpr std::uint32_t kSeq = 1;
  const std::size_t length = buildRouteQuery(request, sizeof request, linuxFamily, address, kSeq);
  if (length == 0) {
    answer.error = EAFNOSUPPORT;
    return answer;
  }
  if (mnl_socket_sendto(s.get(), request, length) < 0) {
    answer.error = errno != 0 ? errno : EIO;
    return answer;
  }
  alignas(nlmsghdr) unsigned char reply[8192];
  const std::uint32_t portid = mnl_socket_get_portid(s.get());
  for (int i = 0; i < kMaxReceives; ++i) {
    const ssize_t n = mnl_socket_recvfrom(s.get(), reply, sizeof reply);
    if (n < 0) {
      answer.error = errno != 0 ? errno : EIO;
      return answer;
    }
    if (readRouteReply(reply, static_cast<std::size_t>(n), kSeq, portid, answer) == 0) {
      return answer;
    }
  }
  answer.error = EIO;
  return answer;
}

}  // namespace melvar::host
