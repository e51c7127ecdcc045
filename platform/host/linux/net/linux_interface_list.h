// The interface list answered from an RTNETLINK link dump of the calling thread's network
// namespace at the time the socket was opened. A size query keeps the list it dumped, and a read
// that follows at once gets that list: measuring and reading cost one dump. From the second dump
// on, the links are kept and only their counters dumped while no link changes.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_INTERFACE_LIST_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_INTERFACE_LIST_H

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/linux/net/link_activity.h"
#include "platform/host/linux/net/link_dump.h"
#include "platform/host/linux/net/netlink_watch.h"
#include "platform/host/net/interface_list.h"

struct mnl_socket;

namespace melvar::host {

struct IfListSink;

class LinuxInterfaceList final : public InterfaceList {
 public:
  // Each complete dump is noted in `activity` (none: not noted).
  explicit LinuxInterfaceList(LinkActivity* activity = &processLinkActivity());
  ~LinuxInterfaceList() override;
  LinuxInterfaceList(const LinuxInterfaceList&) = delete;
  LinuxInterfaceList& operator=(const LinuxInterfaceList&) = delete;

  int sysctl(const int* name, unsigned namelen, void* oldp, std::size_t* oldlenp) override;

  // How many full link dumps were made (the rest were counters only, or the measured list).
  std::uint64_t linkDumps() const { return linkDumps_; }

 private:
  LinkActivity* activity_;
  bool open();
  void closeSocket();
  // One dump into the sink; 0, or -1 with errno set.
  int dump(IfListSink& sink);
  int linkDump(IfListSink& sink);
  // The kept links with counters from a statistics dump: 0, -1 with errno set, or 1 when the
  // links are not the kept ones (a link dump must follow).
  int statsDump(IfListSink& sink);
  // Sends a dump request of `type`; 0, or -1 with errno set and the socket closed.
  int request(std::uint16_t type);
  int failed();

  // Kept between calls, so that a steady-state read allocates nothing.
  mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  std::uint32_t seq_ = 0;
  std::unique_ptr<unsigned char[]> receiveBuffer_;
  // Links change far less often than their counters move. Once a watch hears of every change of
  // the links, the links of the last link dump are kept, and while nothing changes a dump of the
  // counters alone (a fraction of the kernel's work and bytes) fills them in.
  NetlinkWatch watch_;
  bool watchTried_ = false;
  int dumps_ = 0;
  bool linksKept_ = false;
  bool statsRefused_ = false;
  std::vector<LinkRecord> kept_;
  std::vector<LinkRecord> counted_;
  std::uint64_t linkDumps_ = 0;
  // The list a size query dumped, for the read that follows it at once; empty otherwise.
  std::vector<unsigned char> measured_;
  double measuredAt_ = 0;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_LINUX_INTERFACE_LIST_H
