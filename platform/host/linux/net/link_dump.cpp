/*
 * Reads rtnetlink replies about network links. A link dump yields a complete LinkRecord per
 * message, handed to the visitor; a statistics dump asks its visitor for an existing record and
 * refreshes only the counters in it. Both entry points run libmnl over the buffer with a callback
 * that picks out its message type and skips what it cannot use, so one bad message does not end
 * the dump. Both return -1 with errno set on failure, 0 when the dump is over and 1 when more is
 * to be received.
 */
#include "platform/host/linux/net/link_dump.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host/linux/net/netlink_frames.h"

namespace melvar::host {
namespace {

// Attributes by type, null where the message has none. The pointers lead into the message buffer
// and are good only as long as it is.
struct Attributes {
  const nlattr* table[IFLA_MAX + 1] = {};
};

int keepAttribute(const nlattr* attr, void* data) {
  auto* attrs = static_cast<Attributes*>(data);
  const int type = mnl_attr_get_type(attr);
  // A newer kernel may send types beyond these headers; they are skipped rather than written past
  // the table.
  if (type >= 0 && type <= IFLA_MAX) attrs->table[type] = attr;
  return MNL_CB_OK;
}

// Counters at least up to tx_bytes; older kernels send a shorter block than their headers say.
template <typename Stats>
bool readStats(const nlattr* attr, LinkRecord& link) {
  const std::size_t length = mnl_attr_get_payload_len(attr);
  // That is 32 bytes for the 64-bit counters and 16 for the 32-bit ones.
  if (length < offsetof(Stats, tx_bytes) + sizeof(Stats::tx_bytes)) return false;
  Stats stats{};
  // Copied because netlink aligns attributes to 4 bytes only, too little for 64-bit fields.
  // Counters missing from a short block stay zero, and extra ones from a newer kernel are cut off.
  std::memcpy(&stats, mnl_attr_get_payload(attr), std::min(length, sizeof stats));
  link.rxPackets = stats.rx_packets;
  link.txPackets = stats.tx_packets;
  link.rxBytes = stats.rx_bytes;
  link.txBytes = stats.tx_bytes;
  link.rxErrors = stats.rx_errors;
  link.txErrors = stats.tx_errors;
  link.rxDropped = stats.rx_dropped;
  link.multicast = stats.multicast;
  link.collisions = stats.collisions;
  return true;
}

bool readLink(const nlmsghdr* nlh, LinkRecord& link) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return false;
  ifinfomsg info;
  std::memcpy(&info, mnl_nlmsg_get_payload(nlh), sizeof info);
  if (info.ifi_index <= 0) return false;
  Attributes attrs;
  mnl_attr_parse(nlh, sizeof(ifinfomsg), keepAttribute, &attrs);  // stops at a garbled one

  const nlattr* name = attrs.table[IFLA_IFNAME];
  if (name == nullptr) return false;
  const auto* text = static_cast<const char*>(mnl_attr_get_payload(name));
  // The search stops at the payload's end, so a name without a terminator is not read past. A name
  // filling the whole field is refused below, as it would leave no room for the terminator.
  const std::size_t nameLength = strnlen(text, mnl_attr_get_payload_len(name));
  if (nameLength == 0 || nameLength >= sizeof link.name) return false;

  if (attrs.table[IFLA_STATS64] != nullptr) {
    // The 32-bit counters serve only when the 64-bit block is absent. One that is present but too
    // short rejects the link instead of falling back.
    if (!readStats<rtnl_link_stats64>(attrs.table[IFLA_STATS64], link)) return false;
  } else if (attrs.table[IFLA_STATS] == nullptr ||
             !readStats<rtnl_link_stats>(attrs.table[IFLA_STATS], link)) {
    return false;
  }

  std::memcpy(link.name, text, nameLength);
  link.name[nameLength] = '\0';
  link.nameLength = nameLength;
  link.index = static_cast<std::uint32_t>(info.ifi_index);
  link.hardwareType = info.ifi_type;
  link.flags = info.ifi_flags;
  if (const nlattr* mtu = attrs.table[IFLA_MTU];
      mtu != nullptr && mnl_attr_get_payload_len(mtu) >= sizeof(std::uint32_t)) {
    std::memcpy(&link.mtu, mnl_attr_get_payload(mtu), sizeof link.mtu);
  }
  if (const nlattr* address = attrs.table[IFLA_ADDRESS]; address != nullptr) {
    // An address longer than the record's field is cut to fit, and the stored length says how much
    // was kept.
    link.addressLength =
        std::min<std::size_t>(mnl_attr_get_payload_len(address), sizeof link.address);
    std::memcpy(link.address, mnl_attr_get_payload(address), link.addressLength);
  }
  return true;
}

// libmnl passes its callback a single pointer, so the visitor and its context travel together.
struct Visit {
  LinkVisitor visit;
  void* context;
};

int onMessage(const nlmsghdr* nlh, void* data) {
  const auto* v = static_cast<const Visit*>(data);
  if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  LinkRecord link;
  // The record lives on this stack frame, so a visitor must copy what it wants to keep.
  if (readLink(nlh, link)) v->visit(link, v->context);
  return MNL_CB_OK;
}

}  // namespace

int readLinkDump(const void* data, std::size_t length, std::uint32_t seq, std::uint32_t portid,
                 LinkVisitor visit, void* context) {
  Visit v{visit, context};
  const int rc = mnl_cb_run(data, wholeMessages(data, length), seq, portid, onMessage, &v);
  if (rc == MNL_CB_ERROR) {
    // Callers look to errno for the reason of a -1, so it is never left at zero.
    if (errno == 0) errno = EIO;
    return -1;
  }
  // onMessage never asks to stop, so a stop comes from libmnl itself on a control message such as
  // the end of the dump.
  return rc == MNL_CB_STOP ? 0 : 1;
}

namespace {

struct StatsVisit {
  StatsVisitor visit;
  void* context;
};

int onStats(const nlmsghdr* nlh, void* data) {
  const auto* v = static_cast<const StatsVisit*>(data);
  if (nlh->nlmsg_type != RTM_NEWSTATS || mnl_nlmsg_get_payload_len(nlh) < sizeof(if_stats_msg)) {
    return MNL_CB_OK;
  }
  if_stats_msg header;
  std::memcpy(&header, mnl_nlmsg_get_payload(nlh), sizeof header);
  if (header.ifindex <= 0) return MNL_CB_OK;
  // Stays null unless the lambda, which captures nothing so that it can serve as a C callback,
  // stores the attribute through its data pointer.
  const nlattr* stats = nullptr;
  mnl_attr_parse(
      nlh, sizeof(if_stats_msg),
      [](const nlattr* attr, void* found) {
        if (mnl_attr_get_type(attr) == IFLA_STATS_LINK_64) {
          *static_cast<const nlattr**>(found) = attr;
        }
        return MNL_CB_OK;
      },
      &stats);
  // A block too short to hold the byte counters is no counters at all, as in a link dump.
  if (stats == nullptr ||
      mnl_attr_get_payload_len(stats) <
          offsetof(rtnl_link_stats64, tx_bytes) + sizeof(rtnl_link_stats64::tx_bytes)) {
    return MNL_CB_OK;
  }
  // The visitor is asked only once the block is known to be long enough, so readStats cannot fail
  // here. A null answer skips the link; otherwise its name, index and flags stay as they were.
  if (LinkRecord* link = v->visit(static_cast<std::uint32_t>(header.ifindex), v->context)) {
    readStats<rtnl_link_stats64>(stats, *link);
  }
  return MNL_CB_OK;
}

}  // namespace

int readStatsDump(const void* data, std::size_t length, std::uint32_t seq, std::uint32_t portid,
                  StatsVisitor visit, void* context) {
  // libmnl fails a message the kernel marks as interrupted with EINTR, as for the link dump.
  StatsVisit v{visit, context};
  const int rc = mnl_cb_run(data, wholeMessages(data, length), seq, portid, onStats, &v);
  if (rc == MNL_CB_ERROR) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  return rc == MNL_CB_STOP ? 0 : 1;
}

}  // namespace melvar::host
