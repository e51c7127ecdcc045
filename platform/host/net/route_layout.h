// Byte layout of the BSD routing messages that cross the host line, host byte order.
#ifndef MELVAR_PLATFORM_HOST_NET_ROUTE_LAYOUT_H
#define MELVAR_PLATFORM_HOST_NET_ROUTE_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace melvar::host {

inline constexpr std::uint8_t kRtmVersion = 5;
inline constexpr std::uint8_t kRtmGet = 4;
inline constexpr std::uint8_t kRtmIfInfo2 = 18;
inline constexpr std::uint32_t kRtaDst = 0x1;
inline constexpr std::uint32_t kRtaIfp = 0x10;
inline constexpr std::uint8_t kAfLink = 18;

// rt_msghdr
namespace rtm {
inline constexpr std::size_t kMsgLen = 0, kVersion = 2, kType = 3, kIndex = 4, kFlags = 8,
                             kAddrs = 12, kPid = 16, kSeq = 20, kErrno = 24;
inline constexpr std::size_t kHeaderSize = 92;
}  // namespace rtm

// if_msghdr2, its if_data64 and the sockaddr_dl after it
namespace ifm {
inline constexpr std::size_t kMsgLen = 0, kVersion = 2, kType = 3, kAddrs = 4, kFlags = 8,
                             kIndex = 12, kData = 32;
inline constexpr std::size_t kDataType = kData + 0, kDataAddrLen = kData + 3,
                             kDataHdrLen = kData + 4, kMtu = kData + 8, kIPackets = kData + 24,
                             kIErrors = kData + 32, kOPackets = kData + 40, kOErrors = kData + 48,
                             kCollisions = kData + 56, kIBytes = kData + 64, kOBytes = kData + 72,
                             kIMcasts = kData + 80, kOMcasts = kData + 88, kIqDrops = kData + 96;
inline constexpr std::size_t kHeaderSize = 160;
inline constexpr std::size_t kSdlLen = 160, kSdlFamily = 161, kSdlIndex = 162, kSdlType = 164,
                             kSdlNameLen = 165, kSdlAddrLen = 166, kSdlData = 168;
inline constexpr std::size_t kSdlMinSize = 20;  // sizeof(struct sockaddr_dl)
}  // namespace ifm

// Unaligned reads and writes: messages sit at any offset of a buffer.
template <typename T>
T loadAt(const unsigned char* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}
template <typename T>
void storeAt(unsigned char* p, std::size_t offset, T v) {
  std::memcpy(p + offset, &v, sizeof v);
}

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_NET_ROUTE_LAYOUT_H
