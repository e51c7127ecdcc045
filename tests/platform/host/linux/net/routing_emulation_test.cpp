// The emulated routing socket: how requests are judged and answered, the netlink route reply
// reader, and the socket behaviour the lookup relies on (the receive time-out, close).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/counters/default_route.h"
#include "platform/host/linux/net/linux_routing_socket.h"
#include "platform/host/linux/net/route_query.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Uses the platform's own builder, so the emulation is tested with the bytes that the real lookup
// sends.
Bytes request(int family, pid_t pid = 321) {
  unsigned char out[melvar::platform::kRouteRequestMax];
  const std::size_t n = melvar::platform::buildRouteRequest(family, pid, out);
  return Bytes(out, out + n);
}

// Records what the emulation asked and answers as the test says.
struct LookupScript {
  // The lookup is passed as a plain function without an object, so its script and its record are
  // static. They outlive a test, so each one calls `reset` before it relies on them.
  static inline int family = 0;
  static inline Bytes address;
  static inline int error = 0;
  static inline unsigned oif = 0;
  static int lookup(int f, const unsigned char* a, unsigned* o) {
    family = f;
    // The address comes as a bare pointer, and its length follows from the family: 4 bytes for
    // AF_INET, otherwise 16.
    address.assign(a, a + (f == AF_INET ? 4 : 16));
    *o = oif;
    return error;
  }
  // Family 0 stands for "not asked": it stays 0 unless `lookup` runs.
  static void reset(int e, unsigned o) { family = 0, address.clear(), error = e, oif = o; }
};

struct Answer {
  std::size_t length;
  Bytes reply;
};

Answer answer(const Bytes& req) {
  // The reply area is larger than the longest answer expected here, 120 bytes, and its filler
  // keeps unwritten bytes from passing for zeros.
  Bytes reply(92 + 128, 0xcc);
  const std::size_t n =
      melvar::host::answerRouteRequest(req.data(), req.size(), LookupScript::lookup, reply.data());
  // A refused request has length 0 and so leaves an empty reply; check the length before reading
  // from it.
  reply.resize(n);
  return {n, reply};
}

std::int32_t int32At(const Bytes& b, std::size_t offset) {
  std::int32_t v;
  // Copied rather than cast, because a byte buffer promises no alignment for an int.
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

TEST(RouteEmulation, WildcardAsksForAnAddressNoNetworkHolds) {
  LookupScript::reset(0, 4);
  Answer a = answer(request(2));
  // A 92-byte header and a 16-byte IPv4 socket address make 108; with the 28 bytes of an IPv6 one
  // it is 120.
  ASSERT_EQ(a.length, 108u);
  EXPECT_EQ(LookupScript::family, AF_INET);
  EXPECT_EQ(LookupScript::address[0], 198);
  EXPECT_EQ(LookupScript::address[1], 51);
  EXPECT_EQ(LookupScript::address[2], 100);
  EXPECT_EQ(a.reply[3], 4);
  // The header's pid, sequence number and errno lie at 16, 20 and 24. The pid must be the
  // requester's, as `judgeRouteReply` is given the same 321 to match.
  EXPECT_EQ(int32At(a.reply, 16), 321);
  EXPECT_EQ(int32At(a.reply, 20), 1);
  EXPECT_EQ(int32At(a.reply, 24), 0);
  EXPECT_EQ(melvar::platform::judgeRouteReply(a.reply.data(), 108, 321),
            melvar::platform::ReplyVerdict::kAnswer);
  EXPECT_EQ(melvar::platform::answerIndex(a.reply.data()), 4);

  LookupScript::reset(0, 9);
  a = answer(request(30));
  ASSERT_EQ(a.length, 120u);
  // The request says 30 for IPv6, but the lookup must be asked with Linux's own AF_INET6.
  EXPECT_EQ(LookupScript::family, AF_INET6);
  const Bytes doc = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(Bytes(LookupScript::address.begin(), LookupScript::address.begin() + 4), doc);
  EXPECT_EQ(melvar::platform::answerIndex(a.reply.data()), 9);
}

TEST(RouteEmulation, GivenAddressIsLookedUpAsItIs) {
  Bytes req = request(2);
  const unsigned char address[4] = {10, 1, 2, 3};
  // The destination follows the 92-byte header, and its address bytes come after 4 bytes of
  // length, family and port.
  std::memcpy(&req[92 + 4], address, 4);
  LookupScript::reset(0, 3);
  answer(req);
  EXPECT_EQ(LookupScript::address, Bytes(address, address + 4));
}

TEST(RouteEmulation, NoRouteOrUnusableAnswerIsAnErrnoInTheReply) {
  struct Case {
    int family;
    int error;
    unsigned oif;
  };
  // In turn: two errors from the lookup, a success that names no interface, an index too large for
  // 16 bits, and a family that is neither 2 nor 30.
  for (const Case c : {Case{2, ENETUNREACH, 0}, Case{30, EAFNOSUPPORT, 0}, Case{2, 0, 0},
                       Case{2, 0, 70000}, Case{7, 0, 5}}) {
    LookupScript::reset(c.error, c.oif);
    const Answer a = answer(request(c.family));
    // These requests are well formed, so the failure travels inside a reply; only malformed ones
    // get length 0.
    ASSERT_GT(a.length, 0u);
    EXPECT_NE(int32At(a.reply, 24), 0) << c.family << " " << c.error << " " << c.oif;
    EXPECT_EQ(melvar::platform::answerIndex(a.reply.data()), 0);
  }
}

TEST(RouteEmulation, MalformedRequestsFailTheWrite) {
  // Each case damages a fresh copy of a valid request, so one fault at a time is tested.
  auto edited = [](auto edit) {
    Bytes r = request(2);
    edit(r);
    return r;
  };
  const Bytes cases[] = {
      Bytes{},
      Bytes(40, 0),
      edited([](Bytes& r) { r.resize(93), r[0] = 93; }),  // no room for an address
      edited([](Bytes& r) { r[0] = 100; }),               // length disagrees
      edited([](Bytes& r) { r[2] = 4; }),                 // version
      edited([](Bytes& r) { r[3] = 1; }),                 // RTM_ADD
      edited([](Bytes& r) { r[12] = 0; }),                // no destination
      edited([](Bytes& r) { r[92] = 200; }),              // address past the end
      edited([](Bytes& r) { r[92] = 1; }),                // address too short
  };
  for (const Bytes& c : cases) {
    // The script would answer with interface 4, so a refusal can only come from judging the
    // request. The family still being 0 below proves that the lookup was not reached.
    LookupScript::reset(0, 4);
    errno = 0;
    EXPECT_EQ(answer(c).length, 0u) << c.size();
    EXPECT_NE(errno, 0);
    EXPECT_EQ(LookupScript::family, 0);
  }
}

// A netlink reply buffer holding one message built by `fill`.
template <typename Fill>
Bytes netlink(Fill fill) {
  Bytes buffer(1024, 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
  // Matches the sequence that the cases below expect; the last check asks for 2 instead.
  nlh->nlmsg_seq = 1;
  fill(nlh);
  buffer.resize(nlh->nlmsg_len);
  return buffer;
}

TEST(RouteReply, ReadsTheOutputInterfaceOrTheError) {
  const Bytes route = netlink([](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_NEWROUTE;
    static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)))->rtm_family = AF_INET;
    // Placed before the interface so that the reader has to step over an attribute it does not
    // want.
    mnl_attr_put_u32(nlh, RTA_TABLE, 254);
    mnl_attr_put_u32(nlh, RTA_OIF, 6);
  });
  const Bytes noOif = netlink([](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_NEWROUTE;
    mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg));
  });
  const Bytes error = netlink([](nlmsghdr* nlh) {
    nlh->nlmsg_type = NLMSG_ERROR;
    static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)))->error = -ENETUNREACH;
  });
  const Bytes shortRoute = netlink([](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_NEWROUTE;
    // Only 4 bytes of the 12-byte `rtmsg`, though the message's own length is consistent, so this
    // is a bad message and not a truncated one.
    mnl_nlmsg_put_extra_header(nlh, 4);
  });
  struct Case {
    const char* what;
    Bytes data;
    std::size_t length;
    // `rc` tells whether reading is over: 0 when a reply was settled, even by an error, and 1 when
    // the data held no whole message and more is needed.
    int rc, error;
    unsigned oif;
  };
  const Case cases[] = {
      {"route", route, route.size(), 0, 0, 6},
      {"route without interface", noOif, noOif.size(), 0, ENETUNREACH, 0},
      {"kernel error", error, error.size(), 0, ENETUNREACH, 0},
      {"header of a route too short", shortRoute, shortRoute.size(), 0, EBADMSG, 0},
      {"truncated", route, route.size() - 5, 1, 0, 0},
      {"empty", route, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    melvar::host::RouteAnswer a;
    EXPECT_EQ(melvar::host::readRouteReply(c.data.data(), c.length, 1, 0, a), c.rc) << c.what;
    EXPECT_EQ(a.error, c.error) << c.what;
    EXPECT_EQ(a.oif, c.oif) << c.what;
  }
  melvar::host::RouteAnswer wrongSeq;
  EXPECT_EQ(melvar::host::readRouteReply(route.data(), route.size(), 2, 0, wrongSeq), 0);
  // A reply to another question ends the read with an error, so its interface is not taken for the
  // answer.
  EXPECT_NE(wrongSeq.error, 0);
}

TEST(EmulatedSocket, ReadTimesOutWhenNothingIsQueuedAndBadCallsFail) {
  melvar::host::LinuxRoutingSocket sockets;
  EXPECT_EQ(sockets.socket(16, 3, 2), -1);  // Linux's own PF_ROUTE number is not ours
  EXPECT_EQ(sockets.socket(17, 2, 2), -1);
  const int fd = sockets.socket(17, 3, 2);
  ASSERT_GE(fd, 0);
  // 20000 microseconds, so the read below gives up after 20 ms instead of blocking the test.
  const timeval timeout{0, 20000};
  ASSERT_EQ(sockets.setsockopt(fd, 0xffff, 0x1006, &timeout, sizeof timeout), 0);
  unsigned char buffer[8192];
  errno = 0;
  EXPECT_EQ(sockets.read(fd, buffer, sizeof buffer), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  // 50 bytes are fewer than the 92-byte header, so the write is refused with EINVAL.
  const Bytes bad(50, 0);
  errno = 0;
  EXPECT_EQ(sockets.write(fd, bad.data(), bad.size()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sockets.close(fd), 0);
  errno = 0;
  // The same bad bytes now give EBADF, not EINVAL: the descriptor is judged before the content.
  EXPECT_EQ(sockets.write(fd, bad.data(), bad.size()), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(sockets.close(fd), -1);
}

}  // namespace
