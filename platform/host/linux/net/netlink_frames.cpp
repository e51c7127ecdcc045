#include "platform/host/linux/net/netlink_frames.h"

#include <linux/netlink.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace melvar::host {

std::size_t wholeMessages(const void* data, std::size_t length) {
  // libmnl keeps the remaining length in an int.
  if (length > static_cast<std::size_t>(INT_MAX)) length = static_cast<std::size_t>(INT_MAX);
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t offset = 0;
  while (length - offset >= sizeof(nlmsghdr)) {
    std::uint32_t messageLength = 0;
    std::memcpy(&messageLength, bytes + offset, sizeof messageLength);
    if (messageLength < sizeof(nlmsghdr) || messageLength > length - offset) break;
    const std::size_t aligned = NLMSG_ALIGN(static_cast<std::size_t>(messageLength));
    if (aligned >= length - offset) return length;  // the last message, padding cut short
    offset += aligned;
  }
  // What follows is not a whole message; libmnl ignores a remainder shorter than a header.
  return offset;
}

}  // namespace melvar::host
