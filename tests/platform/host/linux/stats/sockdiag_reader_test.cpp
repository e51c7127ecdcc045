// The sock_diag reader against dumps recorded on this machine, and damaged copies of them.
#include "platform/host/linux/stats/sockdiag_reader.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/tcp.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace melvar::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readData(const std::string& name) {
  std::ifstream in(std::string(SOCKDIAG_DATA_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Read {
  ReadResult result;
  std::vector<FlowReport> flows;
};

Read readAll(const Bytes& bytes, std::uint32_t seq = 0) {
  Read read;
  read.result = readSockDiag(bytes, seq, [&](const FlowReport& f) { read.flows.push_back(f); });
  return read;
}

// Counts by family, as (received, acked) pairs, of the flows that are or are not loopback.
std::vector<std::pair<std::uint64_t, std::uint64_t>> counts(const Read& read, int family,
                                                            bool loopback) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& f : read.flows) {
    if (f.family == family && f.loopback == loopback && f.hasCounts) {
      out.emplace_back(f.bytesReceived, f.bytesAcked);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// 127.0.0.1 and ::1 connections: the client sent 1000 bytes, the server answered 300. The kernel
// counts the connecting side's SYN as one byte acked.
TEST(SockDiagReaderTest, RecordedLoopbackDumpOfBothFamilies) {
  const Bytes bytes = readData("loopback_v4_v6.bin");
  ASSERT_FALSE(bytes.empty());
  const Read read = readAll(bytes);
  EXPECT_TRUE(read.result.done);
  EXPECT_EQ(read.result.error, 0);
  EXPECT_EQ(read.result.skipped, 0u);
  ASSERT_EQ(read.flows.size(), 4u);
  for (const auto& f : read.flows) {
    EXPECT_EQ(f.state, 1);  // TCP_ESTABLISHED
    EXPECT_NE(f.cookie, 0u);
  }
  EXPECT_THAT(counts(read, AF_INET, true), ElementsAre(Pair(300, 1001), Pair(1000, 300)));
  EXPECT_THAT(counts(read, AF_INET6, true), ElementsAre(Pair(300, 1001), Pair(1000, 300)));
}

// From a namespace: 192.0.2.1 -> .2 (5000 sent, 700 back), 2001:db8::1 -> ::2 (9000 sent, 1300
// back), and one 127.0.0.1 pair that carried 100 bytes; the listeners are not in the dump.
TEST(SockDiagReaderTest, RecordedDumpTellsLoopbackFromOtherFlows) {
  const Read read = readAll(readData("veth_and_loopback.bin"));
  EXPECT_TRUE(read.result.done);
  EXPECT_THAT(counts(read, AF_INET, false), ElementsAre(Pair(700, 5001)));
  EXPECT_THAT(counts(read, AF_INET6, false), ElementsAre(Pair(1300, 9001)));
  EXPECT_THAT(counts(read, AF_INET, true), ElementsAre(Pair(0, 101), Pair(100, 0)));
}

TEST(SockDiagReaderTest, EveryTruncationReadsOnlyWholeMessages) {
  const Bytes whole = readData("veth_and_loopback.bin");
  ASSERT_GT(whole.size(), 100u);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(size));
    const Read read = readAll(cut);
    EXPECT_FALSE(read.result.done) << size;
    EXPECT_LE(read.flows.size(), 4u);
    // Each recorded message is 408 bytes: a cut inside one leaves exactly one unreadable.
    EXPECT_EQ(read.result.skipped, size % 408 != 0 ? 1u : 0u) << size;
  }
}

TEST(SockDiagReaderTest, RecordedTruncatedDumpKeepsTheMessagesBeforeTheCut) {
  const Read read = readAll(readData("veth_truncated.bin"));
  EXPECT_FALSE(read.result.done);
  EXPECT_EQ(read.result.skipped, 1u);
  EXPECT_EQ(read.flows.size(), 2u);
}

// Damage to the first message of a recorded dump; the rest must read as before where it can.
struct Damage {
  const char* name;
  void (*apply)(Bytes&);
  std::size_t flows;       // flows reported
  std::size_t withCounts;  // of them, with both counts
  std::size_t skipped;
  bool done;
};
void PrintTo(const Damage& c, std::ostream* os) {
  *os << c.name;
}

template <typename T>
void put(Bytes& b, std::size_t at, T value) {
  std::memcpy(b.data() + at, &value, sizeof value);
}
constexpr std::size_t kAttrs = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg));
// Offset of the tcp_info attribute of the first message (found by walking its attributes).
std::size_t infoAttr(const Bytes& b) {
  std::size_t at = kAttrs;
  for (;;) {
    nlattr attr;
    std::memcpy(&attr, b.data() + at, sizeof attr);
    if (attr.nla_type == INET_DIAG_INFO) return at;
    at += NLA_ALIGN(attr.nla_len);
  }
}

const Damage kDamage[] = {
    {"LengthBelowHeader", [](Bytes& b) { put<std::uint32_t>(b, 0, 8); }, 0, 0, 1, false},
    {"LengthPastTheEnd", [](Bytes& b) { put<std::uint32_t>(b, 0, 1 << 20); }, 0, 0, 1, false},
    {"BodyTooShortForASocket",
     [](Bytes& b) {
       Bytes shortMessage(b.begin(), b.begin() + NLMSG_HDRLEN + 8);
       put<std::uint32_t>(shortMessage, 0, NLMSG_HDRLEN + 8);
       b.insert(b.begin(), shortMessage.begin(), shortMessage.end());
     },
     4, 4, 1, true},
    {"UnknownFamily", [](Bytes& b) { b[NLMSG_HDRLEN] = 99; }, 3, 3, 1, true},
    {"AttributePastTheMessage", [](Bytes& b) { put<std::uint16_t>(b, kAttrs, 0xfff0); }, 4, 3, 0,
     true},
    {"TcpInfoTooShort",
     [](Bytes& b) {
       put<std::uint16_t>(b, infoAttr(b), NLA_HDRLEN + offsetof(tcp_info, tcpi_bytes_acked));
     },
     4, 3, 0, true},
    {"OtherSequenceNumber", [](Bytes& b) { put<std::uint32_t>(b, 8, 12345); }, 3, 3, 1, true},
    {"UnknownType", [](Bytes& b) { put<std::uint16_t>(b, 4, 0x7777); }, 3, 3, 1, true},
};

class SockDiagDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(SockDiagDamageTest, SkipsWhatItCannotRead) {
  Bytes bytes = readData("veth_and_loopback.bin");
  std::uint32_t seq;
  std::memcpy(&seq, bytes.data() + 8, sizeof seq);
  GetParam().apply(bytes);
  const Read read = readAll(bytes, seq);
  EXPECT_EQ(read.flows.size(), GetParam().flows);
  std::size_t withCounts = 0;
  for (const auto& f : read.flows) withCounts += f.hasCounts ? 1 : 0;
  EXPECT_EQ(withCounts, GetParam().withCounts);
  EXPECT_EQ(read.result.skipped, GetParam().skipped);
  EXPECT_EQ(read.result.done, GetParam().done);
}

INSTANTIATE_TEST_SUITE_P(Damage, SockDiagDamageTest, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SockDiagReaderTest, ErrorMessageEndsTheDump) {
  Bytes bytes(NLMSG_HDRLEN + sizeof(nlmsgerr), 0);
  put<std::uint32_t>(bytes, 0, static_cast<std::uint32_t>(bytes.size()));
  put<std::uint16_t>(bytes, 4, NLMSG_ERROR);
  put<int>(bytes, NLMSG_HDRLEN, -ENOENT);
  Bytes tail = readData("veth_and_loopback.bin");
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  const Read read = readAll(bytes);
  EXPECT_EQ(read.result.error, ENOENT);
  EXPECT_THAT(read.flows, IsEmpty());

  bytes.resize(NLMSG_HDRLEN + 2);  // an error too short to hold its code
  put<std::uint32_t>(bytes, 0, static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(readAll(bytes).result.error, EPROTO);
}

TEST(SockDiagReaderTest, InterruptedDumpIsFlagged) {
  Bytes bytes = readData("loopback_v4_v6.bin");
  std::uint16_t flags;
  std::memcpy(&flags, bytes.data() + 6, sizeof flags);
  put<std::uint16_t>(bytes, 6, flags | NLM_F_DUMP_INTR);
  const Read read = readAll(bytes);
  EXPECT_TRUE(read.result.interrupted);
  EXPECT_EQ(read.flows.size(), 4u);
}

// The namespace's connection count, from /proc/net/snmp as the kernel writes it and as it must not
// be trusted: columns found by name, anything unreadable read as no figure at all.
TEST(TcpOpensTest, SumsBothOpensFoundByName) {
  const std::string udp = "Udp: InDatagrams NoPorts\nUdp: 5 6\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> opens;
  };
  const Case cases[] = {
      {"as written",
       "Ip: Forwarding DefaultTTL\nIp: 1 64\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens "
       "PassiveOpens AttemptFails\nTcp: 1 200 120000 -1 610287 604535 5690\n" +
           udp,
       610287 + 604535},
      {"other columns, other order", "Tcp: PassiveOpens X ActiveOpens\nTcp: 7 -1 3\n", 10},
      {"cut short within the values", "Tcp: ActiveOpens PassiveOpens\nTcp: 4 56", std::nullopt},
      {"the values line missing", "Tcp: ActiveOpens PassiveOpens\n" + udp, std::nullopt},
      {"a value short", "Tcp: ActiveOpens PassiveOpens\nTcp: 4\n", std::nullopt},
      {"not a number", "Tcp: ActiveOpens PassiveOpens\nTcp: 4 5x\n", std::nullopt},
      {"negative", "Tcp: ActiveOpens PassiveOpens\nTcp: 4 -5\n", std::nullopt},
      {"no TCP at all", udp, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(readTcpOpens(c.text), c.opens) << c.name;
}

}  // namespace
}  // namespace melvar::host
