// Link dumps recorded on a real machine, replayed through the netlink reader, the encoder and
// the walk; and the encoder's own layout.
#include "platform/host/linux/net/link_dump.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/counters/interface_counters.h"
#include "platform/host/linux/net/if_msg_encoder.h"
#include "tests/support/case_name.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty vector and no error, so a caller has to check for
// that itself.
Bytes load(const std::string& name) {
  std::ifstream in(std::string(MELVAR_NET_DATA_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The links are listed in the order the dump holds them, since the replay test compares them with
// the records by position.
struct Expected {
  const char* name;
  unsigned index;
  unsigned long long received, sent;
};

// Replays `dump` into the interface-list layout and walks it.
int replay(const Bytes& dump, std::vector<melvar_counter>& records, int* dumpResult = nullptr) {
  // The first pass has no buffer and serves only to add up `needed`. The second gets a list of
  // exactly that size, so an overflow, or a `used` that differs from `needed`, means that
  // measuring and writing disagree about a message's size.
  melvar::host::IfListSink measure;
  const int rc = melvar::host::readLinkDump(dump.data(), dump.size(), 0, 0,
                                            melvar::host::appendIfMsg, &measure);
  // Only the measuring pass reports its result; the second pass reads the same bytes again.
  if (dumpResult != nullptr) *dumpResult = rc;
  Bytes list(measure.needed);
  melvar::host::IfListSink sink{list.data(), list.size()};
  melvar::host::readLinkDump(dump.data(), dump.size(), 0, 0, melvar::host::appendIfMsg, &sink);
  EXPECT_FALSE(sink.overflow);
  EXPECT_EQ(sink.used, measure.needed);
  // The walk sees only the bytes written, and the size of `records` is its limit, so callers size
  // that vector before the call. The return value is the number of records filled.
  return melvar::platform::walkInterfaceList(list.data(), sink.used, records.data(),
                                             static_cast<int>(records.size()));
}

struct Recording {
  const char* file;
  std::vector<Expected> links;
};

class RecordedDump : public ::testing::TestWithParam<Recording> {};

TEST_P(RecordedDump, ReplaysToTheKernelsCounters) {
  const Bytes dump = load(GetParam().file);
  ASSERT_FALSE(dump.empty()) << GetParam().file;
  std::vector<melvar_counter> records(16);
  // No expected result is -2, so a result that was never stored cannot pass for one.
  int dumpResult = -2;
  const int n = replay(dump, records, &dumpResult);
  EXPECT_EQ(dumpResult, 0);  // the recording ends with the dump's end
  const auto& links = GetParam().links;
  // This has to stop the test on a mismatch, because the loop below indexes `records` by the
  // number of expected links.
  ASSERT_EQ(n, static_cast<int>(links.size()));
  for (std::size_t i = 0; i < links.size(); ++i) {
    EXPECT_STREQ(records[i].name, links[i].name);
    EXPECT_EQ(records[i].index, links[i].index);
    EXPECT_EQ(records[i].received, links[i].received) << links[i].name;
    EXPECT_EQ(records[i].sent, links[i].sent) << links[i].name;
  }
}

TEST_P(RecordedDump, TruncatedDumpYieldsOnlyWholeLinks) {
  const Bytes dump = load(GetParam().file);
  const std::size_t whole = GetParam().links.size();
  // Netlink aligns to 4 bytes and 7 is no multiple of that, so the cuts fall inside headers,
  // attributes and padding as well as on boundaries. The first cut, 0, is an empty dump, which
  // also counts as unfinished.
  for (std::size_t cut = 0; cut < dump.size(); cut += 7) {
    const Bytes part(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<melvar_counter> records(16);
    int dumpResult = -2;
    const int n = replay(part, records, &dumpResult);
    EXPECT_GE(n, 0) << cut;
    EXPECT_LE(n, static_cast<int>(whole)) << cut;
    EXPECT_EQ(dumpResult, 1) << "a cut dump is not finished, at " << cut;
    // Links come out in dump order, so those that survive a cut must be the first n of the
    // recording.
    for (int i = 0; i < n; ++i) EXPECT_STREQ(records[i].name, GetParam().links[i].name);
  }
}

TEST_P(RecordedDump, GarbledBytesNeverTakeTheReaderOutOfTheBuffer) {
  const Bytes dump = load(GetParam().file);
  // The fixed seed gives the same damage in every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    // Each round starts from the intact recording, so damage does not pile up: at most six bytes
    // differ, fewer when a position is drawn twice or a byte keeps its value.
    Bytes garbled = dump;
    for (int k = 0; k < 6; ++k) {
      garbled[random() % garbled.size()] = static_cast<unsigned char>(random());
    }
    std::vector<melvar_counter> records(16);
    const int n = replay(garbled, records);
    EXPECT_GE(n, 0);
    // Damaged input may still decode to some link, so the content is not compared. What must hold
    // is that a name ends within 16 bytes, terminator included.
    for (int i = 0; i < n; ++i) EXPECT_LT(std::strlen(records[i].name), 16u);
  }
}

INSTANTIATE_TEST_SUITE_P(Net, RecordedDump,
                         ::testing::Values(Recording{"host_links.nldump",
                                                     {{"lo", 1, 3319, 3319},
                                                      {"ifb0", 2, 0, 0},
                                                      {"ifb1", 3, 0, 0},
                                                      {"eth0", 4, 31847270, 50680}}},
                                           Recording{"ns_tunnels.nldump",
                                                     {{"lo", 1, 640, 640},
                                                      {"averylongname15", 2, 902, 90},
                                                      {"utun7", 3, 90, 902},
                                                      {"ppp4", 4, 0, 0}}}),
                         [](const auto& info) {
                           // The case is named after the file up to its first dot:
                           // "host_links.nldump" gives "host_links".
                           std::string file = info.param.file;
                           return melvar::testing::caseName(file.substr(0, file.find('.')));
                         });

// A hand-made dump: one link message with the attributes given, then NLMSG_DONE.
Bytes linkDump(int index, const char* name, bool stats64, bool stats32, int error = 0) {
  // The buffer starts out zeroed, so whatever is not set below reads as 0. Each libmnl put call
  // advances `nlmsg_len`, which therefore holds the message's size so far.
  Bytes buffer(4096, 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
  if (error != 0) {
    nlh->nlmsg_type = NLMSG_ERROR;
    auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
    // Netlink carries errors as negative errno values, so the caller passes a plain EPERM and the
    // sign is turned here.
    err->error = -error;
  } else {
    nlh->nlmsg_type = RTM_NEWLINK;
    auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    info->ifi_index = index;
    info->ifi_type = ARPHRD_NONE;
    if (name != nullptr) mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
    if (stats64) {
      rtnl_link_stats64 s{};
      // 2^40 does not fit in 32 bits and differs from the 77 below, so a truncated counter or one
      // taken from the wrong attribute shows in the result.
      s.rx_bytes = 1ull << 40;
      s.tx_bytes = 5;
      mnl_attr_put(nlh, IFLA_STATS64, sizeof s, &s);
    }
    if (stats32) {
      rtnl_link_stats s{};
      s.rx_bytes = 77;
      s.tx_bytes = 88;
      mnl_attr_put(nlh, IFLA_STATS, sizeof s, &s);
    }
  }
  std::size_t used = nlh->nlmsg_len;
  nlmsghdr* done = mnl_nlmsg_put_header(buffer.data() + used);
  done->nlmsg_type = NLMSG_DONE;
  // The closing message is a 16-byte header and an int, 20 bytes. The int stays 0 from the zeroed
  // buffer, which means the dump ended without an error.
  done->nlmsg_len = mnl_nlmsg_size(sizeof(int));
  used += done->nlmsg_len;
  buffer.resize(used);
  return buffer;
}

TEST(LinkDump, LinksWithoutNameOrCountersAreSkippedAndErrorsReported) {
  struct Case {
    const char* what;
    Bytes dump;
    int result;
    int links;
    unsigned long long received;
  };
  // The limits lie just past what a record can carry: 16 characters need a 17th byte for the
  // terminator, and 70000 is above 65535. Skipping such a link is no error, so the result stays 0.
  const Case cases[] = {
      {"64-bit counters", linkDump(5, "tun0", true, false), 0, 1, 1ull << 40},
      {"64-bit preferred", linkDump(5, "tun0", true, true), 0, 1, 1ull << 40},
      {"32-bit counters only", linkDump(5, "tun0", false, true), 0, 1, 77},
      {"no counters", linkDump(5, "tun0", false, false), 0, 0, 0},
      {"no name", linkDump(5, nullptr, true, false), 0, 0, 0},
      {"empty name", linkDump(5, "", true, false), 0, 0, 0},
      {"16-byte name", linkDump(5, "abcdefghijklmnop", true, false), 0, 0, 0},
      {"index 0", linkDump(0, "tun0", true, false), 0, 0, 0},
      {"index past 16 bits", linkDump(70000, "tun0", true, false), 0, 0, 0},
      {"netlink error", linkDump(5, "tun0", true, false, EPERM), -1, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<melvar_counter> records(4);
    int rc = 0;
    // Cleared first, so that an EPERM seen below must come from this replay.
    errno = 0;
    EXPECT_EQ(replay(c.dump, records, &rc), c.links) << c.what;
    EXPECT_EQ(rc, c.result) << c.what;
    if (c.result < 0) {
      EXPECT_EQ(errno, EPERM) << c.what;
    }
    if (c.links == 1) {
      EXPECT_EQ(records[0].received, c.received) << c.what;
    }
  }
}

TEST(IfMsgEncoder, RoundsTheLinkAddressAndFillsOnlyWholeMessages) {
  melvar::host::LinkRecord lo;
  std::strcpy(lo.name, "lo");
  lo.nameLength = 2;
  lo.index = 1;
  lo.addressLength = 6;
  melvar::host::LinkRecord longName = lo;
  std::strcpy(longName.name, "abcdefghijklmno");
  longName.nameLength = 15;
  // 8 fixed bytes + name + address, at least sizeof(sockaddr_dl), rounded up to 4.
  EXPECT_EQ(melvar::host::ifMsgSize(lo), 160u + 20u);
  // 8 + 15 + 6 = 29 rounds up to 32, while the short name's 8 + 2 + 6 = 16 is raised to the
  // minimum of 20.
  EXPECT_EQ(melvar::host::ifMsgSize(longName), 160u + 32u);

  // Room for the first message and 100 bytes more; the 0xee filler shows any write past that
  // message.
  Bytes out(180 + 100, 0xee);
  melvar::host::IfListSink sink{out.data(), out.size()};
  melvar::host::appendIfMsg(lo, &sink);
  melvar::host::appendIfMsg(longName, &sink);  // 192 bytes do not fit the 100 left
  melvar::host::appendIfMsg(lo, &sink);        // would fit, but must not jump the queue
  EXPECT_TRUE(sink.overflow);
  EXPECT_EQ(sink.used, 180u);
  // `needed` goes on counting after the overflow, so a caller learns the full size even when the
  // buffer was too small.
  EXPECT_EQ(sink.needed, 180u + 192u + 180u);
  // The byte after the first message is still filler: the message that did not fit left no partial
  // header behind.
  EXPECT_EQ(out[180], 0xee);
  EXPECT_EQ(out[160], 20);  // sdl_len
  EXPECT_EQ(out[161], 18);  // AF_LINK
  EXPECT_EQ(out[165], 2);   // sdl_nlen
  EXPECT_EQ(out[166], 6);   // sdl_alen
}

}  // namespace
