// Reader of RTNETLINK link dumps (RTM_NEWLINK messages), over plain byte buffers so recorded
// dumps replay through the same code as live ones.
#ifndef MELVAR_PLATFORM_HOST_LINUX_NET_LINK_DUMP_H
#define MELVAR_PLATFORM_HOST_LINUX_NET_LINK_DUMP_H

#include <cstddef>
#include <cstdint>

namespace melvar::host {

struct LinkRecord {
  char name[16] = {};  // NUL-terminated
  std::size_t nameLength = 0;
  std::uint32_t index = 0;
  std::uint16_t hardwareType = 0;  // ARPHRD_*
  std::uint32_t flags = 0;         // IFF_*
  std::uint32_t mtu = 0;
  unsigned char address[32] = {};
  std::size_t addressLength = 0;
  std::uint64_t rxPackets = 0, txPackets = 0, rxBytes = 0, txBytes = 0, rxErrors = 0, txErrors = 0,
                rxDropped = 0, multicast = 0, collisions = 0;
};

using LinkVisitor = void (*)(const LinkRecord& link, void* context);

// Hands every well-formed link of one received buffer to `visit`; a link message without a
// usable name or byte counters is skipped. `seq`/`portid` of 0 accept any. Returns 1 when the
// dump goes on in a further buffer, 0 at its end, -1 with errno on a netlink error.
int readLinkDump(const void* data, std::size_t length, std::uint32_t seq, std::uint32_t portid,
                 LinkVisitor visit, void* context);

// Called for each link of a statistics dump (RTM_NEWSTATS with the 64-bit link counters) with
// its index; returns the record whose counter fields the dump fills in, or null to skip it.
using StatsVisitor = LinkRecord* (*)(std::uint32_t index, void* context);

// Hands every link of one received statistics-dump buffer to `visit`; a message without the
// 64-bit counters is skipped. Returns as readLinkDump does, EINTR included.
int readStatsDump(const void* data, std::size_t length, std::uint32_t seq, std::uint32_t portid,
                  StatsVisitor visit, void* context);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_NET_LINK_DUMP_H
