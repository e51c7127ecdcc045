// Writes links as the interface messages of the BSD interface list (if_msghdr2 followed by the
// link-level sockaddr_dl), the layout the counter snapshot walks.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_IF_MSG_ENCODER_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_IF_MSG_ENCODER_H

#include <cstddef>
#include <vector>

#include "platform/host/linux/net/link_activity.h"
#include "platform/host/linux/net/link_dump.h"

namespace melvar::host {

// Bytes the link's message takes: the header, then sockaddr_dl rounded up to 4 bytes as the
// kernel rounds socket addresses. 0 for a link the layout cannot carry (index above 16 bits).
std::size_t ifMsgSize(const LinkRecord& link);
// Writes ifMsgSize(link) bytes at `out`.
void encodeIfMsg(const LinkRecord& link, unsigned char* out);

// Collects messages into a caller's buffer the way the kernel fills a sysctl buffer: whole
// messages while they fit; `needed` counts every message, fitting or not.
struct IfListSink {
  unsigned char* out = nullptr;  // null: only measure
  std::size_t capacity = 0;
  std::size_t used = 0;
  std::size_t needed = 0;
  bool overflow = false;
  // When set, every message is also appended here (it grows to hold them): a size query keeps
  // the list it measured for the read that follows.
  std::vector<unsigned char>* keep = nullptr;
  // What the dump says about activity: every link's index and the sum of its counters.
  std::uint64_t counterSum = 0;
  std::size_t links = 0;
  std::uint32_t indexes[LinkActivity::kMaxLinks] = {};
};
// A LinkVisitor; `context` is an IfListSink.
void appendIfMsg(const LinkRecord& link, void* context);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_IF_MSG_ENCODER_H
