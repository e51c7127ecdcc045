// A netlink socket that only listens to some RTNETLINK groups, to learn that something changed:
// what changed is never read, only that it did.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_NETLINK_WATCH_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_NETLINK_WATCH_H

#include <cstdint>

#include "platform/host/linux/net/loop_polled.h"

namespace melvar::host {

class NetlinkWatch {
 public:
  NetlinkWatch() = default;
  ~NetlinkWatch() { close(); }
  NetlinkWatch(const NetlinkWatch&) = delete;
  NetlinkWatch& operator=(const NetlinkWatch&) = delete;

  // Listens to `groups` (RTMGRP_* bits) in the calling thread's network namespace; false when
  // it cannot, and then nothing will be heard.
  bool open(std::uint32_t groups);
  bool isOpen() const { return fd_ >= 0; }
  void close();
  // True when a notice came, or notices were lost to a full socket, since the last look; costs
  // one read that finds nothing when none came, and nothing when the main loop's wait has just
  // looked at the socket and found nothing. A watch that fails closes itself and says true.
  bool heardNews();
  // Reads made so far, those that found nothing included.
  std::uint64_t reads() const { return reads_; }

 private:
  int fd_ = -1;
  LoopPolled polled_;
  std::uint64_t reads_ = 0;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_NETLINK_WATCH_H
