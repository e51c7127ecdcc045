#include "platform/host/linux/net/linux_interface_list.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/host/linux/net/if_msg_encoder.h"

namespace melvar::host {
namespace {

// Big enough that the kernel never truncates a link message (they run to a few KiB each).
constexpr std::size_t kReceiveBufferSize = 64 * 1024;
// A dump that stalls ends the request instead of hanging the refresh.
constexpr timeval kReceiveTimeout{2, 0};
constexpr int kDumpAttempts = 3;
// A read this soon after a size query gets the measured list: the caller only sized its buffer
// in between. Later, the list is dumped again.
constexpr double kMeasuredListLife = 1;

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool isIfList2(const int* name, unsigned namelen) {
  if (name == nullptr || namelen != 6) return false;
  return std::memcmp(name, kIfList2Name, sizeof kIfList2Name) == 0;
}

}  // namespace

LinuxInterfaceList::LinuxInterfaceList(LinkActivity* activity) : activity_(activity) {}

LinuxInterfaceList::~LinuxInterfaceList() {
  closeSocket();
}

bool LinuxInterfaceList::open() {
  if (socket_ != nullptr) return true;
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (s == nullptr) return false;
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0 ||
      setsockopt(mnl_socket_get_fd(s), SOL_SOCKET, SO_RCVTIMEO, &kReceiveTimeout,
                 sizeof kReceiveTimeout) < 0) {
    const int saved = errno;
    mnl_socket_close(s);
    errno = saved;
    return false;
  }
  socket_ = s;
  portId_ = mnl_socket_get_portid(s);
  // Made with the socket, not the object: a process that never reads the list (the user
  // interface's own copy of the services) keeps no buffer for it.
  receiveBuffer_.resize(kReceiveBufferSize);
  return true;
}

void LinuxInterfaceList::closeSocket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
  socket_ = nullptr;
}

int LinuxInterfaceList::dump(IfListSink& sink) {
  if (!open()) return -1;
  alignas(nlmsghdr) unsigned char
      request[MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(sizeof(ifinfomsg))] = {};
  nlmsghdr* nlh = mnl_nlmsg_put_header(request);
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = ++seq_ == 0 ? ++seq_ : seq_;
  auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  info->ifi_family = AF_UNSPEC;

  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) {
    const int saved = errno;
    closeSocket();
    errno = saved;
    return -1;
  }
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, receiveBuffer_.data(), receiveBuffer_.size());
    const int rc = n < 0 ? -1
                         : readLinkDump(receiveBuffer_.data(), static_cast<std::size_t>(n),
                                        nlh->nlmsg_seq, portId_, appendIfMsg, &sink);
    if (rc == 0) return 0;
    if (rc < 0) {
      // What is left of this dump would confuse the next one: start afresh.
      const int saved = errno != 0 ? errno : EIO;
      closeSocket();
      errno = saved;
      return -1;
    }
  }
}

int LinuxInterfaceList::sysctl(const int* name, unsigned namelen, void* oldp,
                               std::size_t* oldlenp) {
  if (!isIfList2(name, namelen) || oldlenp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Whatever this call is, a list measured before it is not for a later one.
  std::vector<unsigned char> measured;
  measured.swap(measured_);
  if (oldp != nullptr && !measured.empty() && measured.size() <= *oldlenp &&
      monotonicSeconds() - measuredAt_ < kMeasuredListLife) {
    std::memcpy(oldp, measured.data(), measured.size());
    *oldlenp = measured.size();
    return 0;
  }
  IfListSink sink;
  // A dump during which links came or went is flagged as interrupted and may miss or repeat
  // a link: dump again rather than hand over an inconsistent list.
  for (int attempt = 0;; ++attempt) {
    sink = IfListSink{};
    sink.out = static_cast<unsigned char*>(oldp);
    sink.capacity = oldp == nullptr ? 0 : *oldlenp;
    measured.clear();
    sink.keep = oldp == nullptr ? &measured : nullptr;
    if (dump(sink) == 0) break;
    if (errno != EINTR || attempt == kDumpAttempts - 1) return -1;
  }
  if (activity_ != nullptr) activity_->noteDump(sink.counterSum, sink.indexes, sink.links);
  if (oldp == nullptr) {
    *oldlenp = sink.needed;
    measured_.swap(measured);
    measuredAt_ = monotonicSeconds();
    return 0;
  }
  *oldlenp = sink.used;
  if (sink.overflow) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

}  // namespace melvar::host
