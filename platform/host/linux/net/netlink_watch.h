// A netlink socket that only listens to some RTNETLINK groups, to learn that something changed:
// what changed is never read, only that it did.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_NETLINK_WATCH_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_NETLINK_WATCH_H

#include <cstdint>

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
  // one read that finds nothing when none came. A watch that fails closes itself and says true.
  bool heardNews();

 private:
  int fd_ = -1;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_NETLINK_WATCH_H
