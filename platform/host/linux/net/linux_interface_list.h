// The interface list answered from an RTNETLINK link dump of the calling thread's network
// namespace at the time the socket was opened.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_INTERFACE_LIST_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_INTERFACE_LIST_H

#include <cstdint>
#include <vector>

#include "platform/host/net/interface_list.h"

struct mnl_socket;

namespace melvar::host {

class LinuxInterfaceList final : public InterfaceList {
 public:
  LinuxInterfaceList();
  ~LinuxInterfaceList() override;
  LinuxInterfaceList(const LinuxInterfaceList&) = delete;
  LinuxInterfaceList& operator=(const LinuxInterfaceList&) = delete;

  int sysctl(const int* name, unsigned namelen, void* oldp, std::size_t* oldlenp) override;

 private:
  bool open();
  void closeSocket();
  // One dump into the sink; 0, or -1 with errno set.
  int dump(struct IfListSink& sink);

  // Kept between calls, so that a steady-state read allocates nothing.
  mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  std::uint32_t seq_ = 0;
  std::vector<unsigned char> receiveBuffer_;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_INTERFACE_LIST_H
