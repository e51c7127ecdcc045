/*
 * Encodes link records as BSD interface messages and gathers them in a sink. appendIfMsg handles
 * one link per call: it first updates the activity figures, then sizes the message, then writes it
 * to whichever destinations are set. ifMsgSize decides the length for both sides, since the sink
 * makes room by it and encodeIfMsg clears and fills that many bytes. A link of size zero must
 * therefore be stopped before encoding.
 */
#include "platform/host/linux/net/if_msg_encoder.h"

#include <linux/if.h>
#include <linux/if_arp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/host/net/route_layout.h"

namespace melvar::host {
namespace {

// BSD interface types (IFT_*) for the hardware types Linux reports.
std::uint8_t interfaceType(std::uint16_t hardwareType) {
  switch (hardwareType) {
    case ARPHRD_ETHER:
      return 0x06;  // IFT_ETHER
    case ARPHRD_LOOPBACK:
      return 0x18;  // IFT_LOOP
    case ARPHRD_PPP:
      return 0x17;  // IFT_PPP
    default:
      return 0x01;  // IFT_OTHER
  }
}

// The flags both systems number alike, and multicast, which BSD keeps elsewhere.
std::uint32_t interfaceFlags(std::uint32_t linuxFlags) {
  // Flags 0x1043 (up, broadcast, running, multicast) keep 0x43 from the low ten bits and come out
  // as 0x8043.
  std::uint32_t flags = linuxFlags & 0x3ffu;
  if (linuxFlags & IFF_MULTICAST) flags |= 0x8000u;
  return flags;
}

std::size_t sdlSize(const LinkRecord& link) {
  const std::size_t raw = std::max<std::size_t>(
      ifm::kSdlData - ifm::kSdlLen + link.nameLength + link.addressLength, ifm::kSdlMinSize);
  // Rounds up to a multiple of 4: 21 becomes 24, and 20 stays 20.
  return (raw + 3) & ~std::size_t{3};
}

}  // namespace

std::size_t ifMsgSize(const LinkRecord& link) {
  // The index is stored in 16-bit fields, where a larger one would be cut to another link's
  // number.
  if (link.index == 0 || link.index > 0xffff) return 0;
  return ifm::kHeaderSize + sdlSize(link);
}

void encodeIfMsg(const LinkRecord& link, unsigned char* out) {
  const std::size_t size = ifMsgSize(link);
  // Padding and every field not set below must read as zero, whatever the buffer held before.
  std::memset(out, 0, size);
  storeAt<std::uint16_t>(out, ifm::kMsgLen, static_cast<std::uint16_t>(size));
  out[ifm::kVersion] = kRtmVersion;
  out[ifm::kType] = kRtmIfInfo2;
  storeAt<std::uint32_t>(out, ifm::kAddrs, kRtaIfp);
  storeAt<std::uint32_t>(out, ifm::kFlags, interfaceFlags(link.flags));
  storeAt<std::uint16_t>(out, ifm::kIndex, static_cast<std::uint16_t>(link.index));

  out[ifm::kDataType] = interfaceType(link.hardwareType);
  out[ifm::kDataAddrLen] = static_cast<std::uint8_t>(link.addressLength);
  out[ifm::kDataHdrLen] = link.hardwareType == ARPHRD_ETHER ? 14 : 0;
  storeAt<std::uint32_t>(out, ifm::kMtu, link.mtu);
  storeAt<std::uint64_t>(out, ifm::kIPackets, link.rxPackets);
  storeAt<std::uint64_t>(out, ifm::kIErrors, link.rxErrors);
  storeAt<std::uint64_t>(out, ifm::kOPackets, link.txPackets);
  storeAt<std::uint64_t>(out, ifm::kOErrors, link.txErrors);
  storeAt<std::uint64_t>(out, ifm::kCollisions, link.collisions);
  storeAt<std::uint64_t>(out, ifm::kIBytes, link.rxBytes);
  storeAt<std::uint64_t>(out, ifm::kOBytes, link.txBytes);
  storeAt<std::uint64_t>(out, ifm::kIMcasts, link.multicast);
  storeAt<std::uint64_t>(out, ifm::kIqDrops, link.rxDropped);

  out[ifm::kSdlLen] = static_cast<std::uint8_t>(sdlSize(link));
  out[ifm::kSdlFamily] = kAfLink;
  storeAt<std::uint16_t>(out, ifm::kSdlIndex, static_cast<std::uint16_t>(link.index));
  out[ifm::kSdlType] = interfaceType(link.hardwareType);
  out[ifm::kSdlNameLen] = static_cast<std::uint8_t>(link.nameLength);
  out[ifm::kSdlAddrLen] = static_cast<std::uint8_t>(link.addressLength);
  std::memcpy(out + ifm::kSdlData, link.name, link.nameLength);
  // The address follows the name with no terminator between them, so a reader finds it through the
  // name length.
  std::memcpy(out + ifm::kSdlData + link.nameLength, link.address, link.addressLength);
}

void appendIfMsg(const LinkRecord& link, void* context) {
  auto* sink = static_cast<IfListSink*>(context);
  // Every link counts towards activity, also one that cannot be handed over.
  sink->counterSum += link.rxBytes + link.txBytes + link.rxPackets + link.txPackets;
  // Indexes past the table are dropped but still counted, which lets LinkActivity::noteDump see
  // that the dump did not fit and refuse to call it quiet.
  if (sink->links < LinkActivity::kMaxLinks) sink->indexes[sink->links] = link.index;
  ++sink->links;
  const std::size_t size = ifMsgSize(link);
  if (size == 0) return;
  sink->needed += size;
  if (sink->keep != nullptr) {
    const std::size_t at = sink->keep->size();
    // Growing may move the storage, so the write address is taken only afterwards.
    sink->keep->resize(at + size);
    encodeIfMsg(link, sink->keep->data() + at);
  }
  if (sink->out == nullptr) return;
  // used never exceeds capacity, so the subtraction cannot wrap. With 400 bytes of capacity and
  // 360 used, a message of 180 sets overflow, and from then on even one of 40 is refused.
  if (sink->overflow || size > sink->capacity - sink->used) {
    sink->overflow = true;  // later links must not fill the gap out of order
    return;
  }
  encodeIfMsg(link, sink->out + sink->used);
  sink->used += size;
}

}  // namespace melvar::host
