// The default-route lookup against a scripted routing socket: the request it writes, which
// replies it takes, and that the socket is always closed.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/boundary.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_routing_socket.h"

namespace {

using melvar::testing::FakeRoutingSocket;
using melvar::testing::Reply;
using melvar::testing::reply;
using Script = std::deque<std::optional<std::vector<unsigned char>>>;

// Installs the fake as the routing socket service for one test. The service holds the fake's
// address, so a test can assign a fresh FakeRoutingSocket to the member between rounds without
// installing it again.
class DefaultRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installed = melvar::testing::replaceServices(
        [this](melvar::host::Services& s) { s.routingSocket = &fake; });
  }
  // Drops the override while the fake it points at is still alive.
  void TearDown() override { installed.reset(); }
  FakeRoutingSocket fake;
  std::unique_ptr<melvar::host::ServicesOverride> installed;
};

TEST_F(DefaultRouteTest, RequestForEachFamily) {
  struct Case {
    int family;
    std::size_t length;
    unsigned char addressLength;
  };
  // The request is 92 bytes plus the address: 92 + 16 = 108 for family 2, 92 + 28 = 120 for 30.
  // Family 7 shows that the long form is also used for a family that is neither.
  for (const Case c : {Case{2, 108, 16}, Case{30, 120, 28}, Case{7, 120, 28}}) {
    fake = FakeRoutingSocket{};
    fake.reads = {reply(Reply{})};
    melvar_default_index(c.family);
    EXPECT_EQ(fake.socketDomain, 17);
    EXPECT_EQ(fake.socketType, 3);
    EXPECT_EQ(fake.socketProtocol, c.family);
    const std::vector<unsigned char>& w = fake.written;
    ASSERT_EQ(w.size(), c.length) << c.family;
    std::vector<unsigned char> expected(c.length, 0);
    // Both lengths are below 256, so the high byte at index 1 stays zero.
    expected[0] = static_cast<unsigned char>(c.length);  // little-endian host
    expected[2] = 5;
    expected[3] = 4;
    expected[12] = 1;
    const std::int32_t pid = 4242;
    // Copied in host byte order: 4242 is 0x1092, so bytes 16 to 19 are 92 10 00 00.
    std::memcpy(&expected[16], &pid, 4);
    expected[20] = 1;
    expected[92] = c.addressLength;
    expected[93] = static_cast<unsigned char>(c.family);
    // Comparing whole vectors also proves that each byte not set above is zero.
    EXPECT_EQ(w, expected) << c.family;
  }
}

TEST_F(DefaultRouteTest, SetsTheReceiveTimeoutTo100ms) {
  fake.reads = {reply(Reply{})};
  melvar_default_index(2);
  EXPECT_EQ(fake.optLevel, 0xffff);
  EXPECT_EQ(fake.optName, 0x1006);
  ASSERT_TRUE(fake.timeout.has_value());
  EXPECT_EQ(fake.timeout->tv_sec, 0);
  EXPECT_EQ(fake.timeout->tv_usec, 100000);
}

// One scripted conversation. An empty optional in reads is a read that times out, and readCalls
// pins where the lookup stops, which the result alone would not show.
struct ReadCase {
  const char* what;
  Script reads;
  int result;
  int readCalls;
};

// A matching reply ends the reading even if it carries an errno or index 0, while unrelated
// replies are passed over. A message of 92 bytes is enough, but one of 91 gives 0 although a good
// answer is queued behind it.
std::vector<ReadCase> readCases() {
  const auto answer = reply(Reply{.index = 7});
  Script sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(reply(Reply{.pid = 1}));
  sixteen.push_back(answer);  // a 17th read would take it
  return {
      {"answer", {answer}, 7, 1},
      {"answer of exactly 92 bytes", {reply(Reply{.index = 9, .length = 92})}, 9, 1},
      {"errno set with an index", {reply(Reply{.error = 3, .index = 5})}, 0, 1},
      {"index 0", {reply(Reply{.index = 0})}, 0, 1},
      {"another process first", {reply(Reply{.pid = 99}), answer}, 7, 2},
      {"wrong sequence first", {reply(Reply{.seq = 2}), answer}, 7, 2},
      {"another type first", {reply(Reply{.type = 1}), answer}, 7, 2},
      {"short message ends it", {reply(Reply{.length = 91}), answer}, 0, 1},
      {"time-out", {std::nullopt, answer}, 0, 1},
      {"sixteen unrelated messages", sixteen, 0, 16},
      {"largest index", {reply(Reply{.index = 0xffff})}, 0xffff, 1},
  };
}

class DefaultRouteReads : public DefaultRouteTest,
                          public ::testing::WithParamInterface<ReadCase> {};

TEST_P(DefaultRouteReads, TakesOnlyTheAnswer) {
  const ReadCase& c = GetParam();
  fake.reads = c.reads;
  EXPECT_EQ(melvar_default_index(2), c.result) << c.what;
  EXPECT_EQ(fake.readCalls, c.readCalls) << c.what;
  // Equality with a one-element vector demands exactly one close, of the right descriptor, however
  // the reading ended.
  EXPECT_EQ(fake.closed, std::vector<int>{FakeRoutingSocket::kFd}) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Replies, DefaultRouteReads, ::testing::ValuesIn(readCases()),
                         [](const auto& info) {
                           // googletest needs unique names of letters, digits and underscores, so
                           // the what texts must stay distinct.
                           return melvar::testing::caseName(info.param.what);
                         });

TEST_F(DefaultRouteTest, NoSocketIsZeroAndNothingToClose) {
  fake.socketFails = true;
  EXPECT_EQ(melvar_default_index(2), 0);
  EXPECT_EQ(fake.writes, 0);
  EXPECT_TRUE(fake.closed.empty());
}

TEST_F(DefaultRouteTest, FailedOrEmptyWriteIsZeroAndCloses) {
  // A write of 0 bytes counts as a failure just like -1: the queued reply is never read, but the
  // socket is still closed.
  for (ssize_t result : {-1, 0}) {
    fake = FakeRoutingSocket{};
    fake.writeResult = result;
    fake.reads = {reply(Reply{})};
    EXPECT_EQ(melvar_default_index(30), 0);
    EXPECT_EQ(fake.readCalls, 0);
    EXPECT_EQ(fake.closed, std::vector<int>{FakeRoutingSocket::kFd});
  }
}

// Without the timeout the lookup still goes on and returns the index it reads.
TEST_F(DefaultRouteTest, TimeoutSettingFailureIsIgnored) {
  fake.setsockoptFails = true;
  fake.reads = {reply(Reply{.index = 11})};
  EXPECT_EQ(melvar_default_index(2), 11);
}

}  // namespace
