#include "platform/host/linux/net/linux_interface_list.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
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
  // Not zeroed: the kernel writes what is read, and clearing 64 KiB cost a one-shot sample
  // 63,000 instructions, a fifth of what it spends outside the dynamic loader.
  if (!receiveBuffer_)
    receiveBuffer_ = std::make_unique_for_overwrite<unsigned char[]>(kReceiveBufferSize);
  return true;
}

void LinuxInterfaceList::closeSocket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
  socket_ = nullptr;
  // The next socket may be another namespace's: its links are learnt afresh.
  watch_.close();
  watchTried_ = false;
  dumps_ = 0;
  linksKept_ = false;
}

namespace {

struct LinkDumpVisit {
  IfListSink* sink;
  std::vector<LinkRecord>* keep;  // null: nothing kept
};

void visitLink(const LinkRecord& link, void* context) {
  auto* visit = static_cast<LinkDumpVisit*>(context);
  appendIfMsg(link, visit->sink);
  if (visit->keep != nullptr) visit->keep->push_back(link);
}

struct StatsMatch {
  const std::vector<LinkRecord>* kept;
  std::vector<LinkRecord>* out;
  std::size_t next = 0;
  bool differs = false;
};

// Both dumps walk the links in the same order, so each link's counters belong to the next
// kept link; anything else means that the links changed.
LinkRecord* matchStats(std::uint32_t index, void* context) {
  auto* match = static_cast<StatsMatch*>(context);
  if (match->differs || match->next >= match->kept->size() ||
      (*match->kept)[match->next].index != index) {
    match->differs = true;
    return nullptr;
  }
  match->out->push_back((*match->kept)[match->next++]);
  return &match->out->back();
}

}  // namespace

int LinuxInterfaceList::request(std::uint16_t type) {
  alignas(nlmsghdr) unsigned char request[MNL_ALIGN(sizeof(nlmsghdr)) + 16] = {};
  nlmsghdr* nlh = mnl_nlmsg_put_header(request);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = ++seq_ == 0 ? ++seq_ : seq_;
  if (type == RTM_GETLINK) {
    auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    info->ifi_family = AF_UNSPEC;
  } else {
    auto* stats = static_cast<if_stats_msg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(if_stats_msg)));
    stats->family = AF_UNSPEC;
    stats->filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
  }
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return failed();
  return 0;
}

int LinuxInterfaceList::failed() {
  // What is left of this dump would confuse the next one: start afresh.
  const int saved = errno != 0 ? errno : EIO;
  closeSocket();
  errno = saved;
  return -1;
}

int LinuxInterfaceList::dump(IfListSink& sink) {
  if (!open()) return -1;
  // A process that lists the links once (a one-shot sample) pays nothing for the watch.
  if (!watchTried_ && ++dumps_ >= 2) {
    watchTried_ = true;
    linksKept_ = false;
    watch_.open(RTMGRP_LINK);
  }
  // Read before the dump, never after: a change after this look is heard at the next one.
  if (watch_.isOpen() && watch_.heardNews()) linksKept_ = false;
  if (watch_.isOpen() && linksKept_ && !statsRefused_) {
    if (const int rc = statsDump(sink); rc != 1) return rc;
  }
  return linkDump(sink);
}

int LinuxInterfaceList::linkDump(IfListSink& sink) {
  linksKept_ = false;
  ++linkDumps_;
  if (request(RTM_GETLINK) != 0) return -1;
  LinkDumpVisit visit{&sink, watch_.isOpen() ? &kept_ : nullptr};
  kept_.clear();
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, receiveBuffer_.get(), kReceiveBufferSize);
    const int rc = n < 0 ? -1
                         : readLinkDump(receiveBuffer_.get(), static_cast<std::size_t>(n), seq_,
                                        portId_, visitLink, &visit);
    if (rc == 0) {
      linksKept_ = visit.keep != nullptr;
      // Room for the links the watch will keep, made at the first dump: later refreshes then
      // allocate nothing while the number of links stays.
      const std::size_t room = static_cast<std::size_t>(sink.links) + 8;
      if (kept_.capacity() < room) kept_.reserve(room);
      if (counted_.capacity() < room) counted_.reserve(room);
      return 0;
    }
    if (rc < 0) return failed();
  }
}

int LinuxInterfaceList::statsDump(IfListSink& sink) {
  if (request(RTM_GETSTATS) != 0) return -1;
  StatsMatch match{&kept_, &counted_};
  counted_.clear();
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, receiveBuffer_.get(), kReceiveBufferSize);
    if (n < 0) return failed();
    const int rc = readStatsDump(receiveBuffer_.get(), static_cast<std::size_t>(n), seq_, portId_,
                                 matchStats, &match);
    if (rc == 1) continue;
    if (rc < 0 && errno == EINTR) return failed();
    if (rc < 0) {
      // A kernel without statistics dumps answers with an error, which ends the exchange:
      // the link dumps carry the counters instead from now on.
      statsRefused_ = true;
      return 1;
    }
    if (match.differs || match.next != kept_.size()) {
      linksKept_ = false;
      return 1;
    }
    for (const LinkRecord& link : counted_) appendIfMsg(link, &sink);
    return 0;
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
