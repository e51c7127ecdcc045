// Netlink buffers whose message lengths lie: the readers must stay inside what was received.
// (libmnl's own length check is signed, so a length above 2^31 used to send its walk gigabytes
// past the buffer.)
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/linux/net/link_dump.h"
#include "platform/host/linux/net/route_query.h"

namespace {

// Builds rtnetlink messages by hand and feeds them to readLinkDump and readRouteReply, which must
// not walk past the bytes given. Buffer lays messages end to end; link and attribute fill their
// payloads, and collect gathers the names the dump reader reports. A lying message still occupies
// its true size, so the messages after it are well formed and would show up in the results if a
// reader went on to them. The parameterised tests plant one such length, and the last test checks
// the same path with honest ones.
class Buffer {
 public:
  // Appends one message; `claimed` replaces its length field when non-zero.
  void add(std::uint16_t type, const std::vector<unsigned char>& payload,
           std::uint32_t claimed = 0) {
    const std::size_t start = bytes_.size();
    // The length field leaves out the tail padding, while the storage is rounded up to 4 bytes so
    // that the next header starts aligned.
    const std::uint32_t length = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size());
    bytes_.resize(start + NLMSG_ALIGN(length));
    nlmsghdr header{};
    header.nlmsg_len = claimed != 0 ? claimed : length;
    header.nlmsg_type = type;
    header.nlmsg_seq = 1;
    std::memcpy(bytes_.data() + start, &header, sizeof header);
    // NLMSG_NOOP is added with no payload, and an empty vector's data() may be null, which memcpy
    // must not be given.
    if (!payload.empty()) {
      std::memcpy(bytes_.data() + start + NLMSG_HDRLEN, payload.data(), payload.size());
    }
  }
  // Exactly the bytes received, aligned as a receive buffer is.
  std::vector<std::uint32_t> received() const {
    std::vector<std::uint32_t> words((bytes_.size() + 3) / 4);
    std::memcpy(words.data(), bytes_.data(), bytes_.size());
    return words;
  }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// Like a message, an attribute records its unpadded length: "lo" with its NUL is 3 bytes, so the
// header says 7 and 8 bytes are appended, the last one zero.
void attribute(std::vector<unsigned char>& out, std::uint16_t type, const void* data,
               std::size_t length) {
  nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + length), type};
  const std::size_t start = out.size();
  out.resize(start + NLA_ALIGN(NLA_HDRLEN + length));
  std::memcpy(out.data() + start, &header, sizeof header);
  std::memcpy(out.data() + start + NLA_HDRLEN, data, length);
}

std::vector<unsigned char> link(int index, const std::string& name) {
  std::vector<unsigned char> payload(NLMSG_ALIGN(sizeof(ifinfomsg)));
  ifinfomsg info{};
  info.ifi_index = index;
  std::memcpy(payload.data(), &info, sizeof info);
  attribute(payload, IFLA_IFNAME, name.c_str(), name.size() + 1);
  rtnl_link_stats64 stats{};
  stats.rx_bytes = 1000;
  stats.tx_bytes = 2000;
  attribute(payload, IFLA_STATS64, &stats, sizeof stats);
  return payload;
}

// The context must be the vector of strings that the tests pass as the last argument of
// readLinkDump.
void collect(const melvar::host::LinkRecord& link, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(link.name);
}

// Lengths that a signed comparison takes for small or negative numbers.
class LyingLength : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LyingLength, LinkDumpStopsAtTheLyingMessage) {
  Buffer buffer;
  buffer.add(RTM_NEWLINK, link(1, "lo"));
  buffer.add(RTM_NEWLINK, link(2, "eth0"), GetParam());
  buffer.add(RTM_NEWLINK, link(3, "utun4"));
  const auto received = buffer.received();
  std::vector<std::string> names;
  const int rc = melvar::host::readLinkDump(received.data(), buffer.size(), 0, 0, collect, &names);
  EXPECT_EQ(rc, 1);  // no NLMSG_DONE seen: the dump would go on
  EXPECT_EQ(names, std::vector<std::string>{"lo"});
}

// The lie sits in a no-op ahead of a valid route with interface 7, so an oif still at 0 shows that
// the route was never taken as the answer.
TEST_P(LyingLength, RouteReplyIsNotSettledByWhatFollows) {
  Buffer buffer;
  std::vector<unsigned char> route(NLMSG_ALIGN(sizeof(rtmsg)));
  const std::uint32_t oif = 7;
  attribute(route, RTA_OIF, &oif, sizeof oif);
  buffer.add(NLMSG_NOOP, {}, GetParam());
  buffer.add(RTM_NEWROUTE, route);
  const auto received = buffer.received();
  melvar::host::RouteAnswer answer;
  EXPECT_EQ(melvar::host::readRouteReply(received.data(), buffer.size(), 1, 0, answer), 1);
  EXPECT_EQ(answer.oif, 0u);
}

// Read as signed 32-bit values, the first is -2147483648, the third -16 and the last -1.
INSTANTIATE_TEST_SUITE_P(Lengths, LyingLength,
                         ::testing::Values(0x80000000u, 0xff000500u, 0xfffffff0u, 0xffffffffu));

TEST(NetlinkBounds, HonestBuffersReadAsBefore) {
  Buffer buffer;
  buffer.add(RTM_NEWLINK, link(1, "lo"));
  buffer.add(RTM_NEWLINK, link(3, "utun4"));
  // The end marker turns the result from 1 to 0; its four zero bytes are an error code of 0.
  buffer.add(NLMSG_DONE, std::vector<unsigned char>(4));
  const auto received = buffer.received();
  std::vector<std::string> names;
  EXPECT_EQ(melvar::host::readLinkDump(received.data(), buffer.size(), 0, 0, collect, &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "utun4"}));
}

}  // namespace
