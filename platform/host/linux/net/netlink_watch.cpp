#include "platform/host/linux/net/netlink_watch.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace melvar::host {

bool NetlinkWatch::open(std::uint32_t groups) {
  close();
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  // A quiet network then costs the watch nothing: the loop's wait looks at it along with the rest.
  polled_.join(fd_);
  return true;
}

void NetlinkWatch::close() {
  polled_.leave();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool NetlinkWatch::heardNews() {
  if (fd_ < 0) return true;
  if (polled_.quiet()) return false;
  polled_.reading();
  alignas(nlmsghdr) unsigned char sink[8192];
  bool news = false;
  for (;;) {
    const ssize_t n = recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    ++reads_;
    if (n > 0) {
      news = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket dropped notices: whatever they said, what was kept may be wrong.
    if (n < 0 && errno == ENOBUFS) {
      news = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return news;
    close();
    return true;
  }
}

}  // namespace melvar::host
