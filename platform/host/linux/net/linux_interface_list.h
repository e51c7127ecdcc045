// The interface list answered from an RTNETLINK link dump of the calling thread's network
// namespace at the time the socket was opened. A size query keeps the list it dumped, and a read
// that follows at once gets that list: measuring and reading cost one dump.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_INTERFACE_LIST_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_INTERFACE_LIST_H

#include <cstdint>
#include <vector>

#include "platform/host/linux/net/link_activity.h"
#include "platform/host/net/interface_list.h"

struct mnl_socket;

namespace melvar::host {

class LinuxInterfaceList final : public InterfaceList {
 public:
  // Each complete dump is noted in `activity` (none: not noted).
  explicit LinuxInterfaceList(LinkActivity* activity = &processLinkActivity());
  ~LinuxInterfaceList() override;
  LinuxInterfaceList(const LinuxInterfaceList&) = delete;
  LinuxInterfaceList& operator=(const LinuxInterfaceList&) = delete;

  int sysctl(const int* name, unsigned namelen, void* oldp, std::size_t* oldlenp) override;

 private:
  LinkActivity* activity_;
  bool open();
  void closeSocket();
  // One dump into the sink; 0, or -1 with errno set.
  int dump(struct IfListSink& sink);

  // Kept between calls, so that a steady-state read allocates nothing.
  mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  std::uint32_t seq_ = 0;
  std::vector<unsigned char> receiveBuffer_;
  // The list a size query dumped, for the read that follows it at once; empty otherwise.
  std::vector<unsigned char> measured_;
  double measuredAt_ = 0;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_INTERFACE_LIST_H
