// Bounds of the netlink messages in one received buffer, checked before libmnl walks it.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_NETLINK_FRAMES_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_NETLINK_FRAMES_H

#include <cstddef>

namespace melvar::host {

// The leading bytes of `data` that hold only messages whose length field fits in what is left.
// libmnl compares a 32-bit message length with the bytes left as signed ints, so a length
// above 2^31 passes its check and its walk jumps outside the buffer; cutting the buffer at the
// first such message stops the walk exactly where a merely short message would stop it.
std::size_t wholeMessages(const void* data, std::size_t length);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_NETLINK_FRAMES_H
