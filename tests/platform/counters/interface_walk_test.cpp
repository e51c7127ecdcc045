// The walk over interface-list bytes: which messages count, and the codes for bad lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/counters/interface_counters.h"
#include "tests/support/case_name.h"
#include "tests/support/if_msg_builder.h"

namespace {

using melvar::testing::Bytes;
using melvar::testing::IfMsg;
using melvar::testing::ifMsg;
using melvar::testing::join;
using melvar::testing::otherMsg;

// One list and what the walk makes of it. The names are the records expected in the output even
// when the result is negative, since records written before an error stay.
struct WalkCase {
  const char* what;
  Bytes list;
  int capacity;
  int result;
  std::vector<std::string> names;  // records written, in order
};

Bytes named(const std::string& name, std::uint16_t index = 4) {
  IfMsg m;
  m.name = name;
  m.index = index;
  return ifMsg(m);
}

// Edits a message before its bytes are built. The name bad0 would turn up among the records if the
// walk wrongly took it. The parameter is a plain function pointer, so the lambdas passed here
// cannot capture.
Bytes variant(void (*edit)(IfMsg&)) {
  IfMsg m;
  m.name = "bad0";
  edit(m);
  return ifMsg(m);
}

// Messages that do not qualify are stepped over, while lengths that make the next step impossible
// give -22. A ten-letter name in a 172-byte message is skipped because only 4 bytes lie past the
// 168-byte minimum. Capacity is tested when an interface is about to be stored, so capacity 0
// gives 0 if none qualifies and -84 if one does. Fewer than four bytes at the end are ignored, but
// four zero bytes are a message of length 0 and fail.
std::vector<WalkCase> walkCases() {
  const Bytes a = named("en0", 4), b = named("utun3", 9), c = named("lo0", 1);
  return {
      {"15-byte name taken", named("abcdefghijklmno"), 8, 1, {"abcdefghijklmno"}},
      {"empty name skipped", join({named(""), a}), 8, 1, {"en0"}},
      {"16-byte name skipped", join({named("abcdefghijklmnop"), a}), 8, 1, {"en0"}},
      {"shorter than 168 skipped",
       join({variant([](IfMsg& m) { m.length = 164; }), a}),
       8,
       1,
       {"en0"}},
      {"mask without link address skipped",
       join({variant([](IfMsg& m) { m.addrs = 0x0f; }), a}),
       8,
       1,
       {"en0"}},
      {"name past its message skipped",
       join({variant([](IfMsg& m) { m.name = "abcdefghij", m.length = 172; }), a}),
       8,
       1,
       {"en0"}},
      {"other types stepped over",
       join({otherMsg(12), a, otherMsg(14, 24), variant([](IfMsg& m) { m.type = 17; }), b}),
       8,
       2,
       {"en0", "utun3"}},
      {"capacity exactly full", join({a, b, c}), 3, 3, {"en0", "utun3", "lo0"}},
      {"one more than capacity", join({a, b, c}), 2, -84, {"en0", "utun3"}},
      {"capacity 0 with an interface", join({otherMsg(12), a}), 0, -84, {}},
      {"capacity 0 without one", join({otherMsg(12), named("")}), 0, 0, {}},
      {"empty list", {}, 8, 0, {}},
      {"three bytes", {0xff, 0xff, 0xff}, 8, 0, {}},
      {"length 0", join({a, Bytes{0, 0, 0, 0}}), 8, -22, {"en0"}},
      {"length 3", join({a, Bytes{3, 0, 5, 18, 0, 0}}), 8, -22, {"en0"}},
      {"last message claims too much",
       join({a, variant([](IfMsg& m) { m.claimedLength = 400; })}),
       8,
       -22,
       {"en0"}},
      {"first message claims too much",
       variant([](IfMsg& m) { m.claimedLength = 181; }),
       8,
       -22,
       {}},
      {"one trailing byte ignored", join({a, Bytes{1}}), 8, 1, {"en0"}},
      {"three trailing bytes ignored", join({a, b, Bytes{0xb4, 0, 5}}), 8, 2, {"en0", "utun3"}},
  };
}

class WalkTable : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTable, CountsWhatQualifies) {
  const WalkCase& c = GetParam();
  // Eight records back every case, so no case may pass a larger capacity.
  std::vector<melvar_counter> records(8);
  // The 0x5a fill makes a write to an unused record visible.
  std::memset(records.data(), 0x5a, records.size() * sizeof(melvar_counter));
  const int result =
      melvar::platform::walkInterfaceList(c.list.data(), c.list.size(), records.data(), c.capacity);
  EXPECT_EQ(result, c.result) << c.what;
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    EXPECT_STREQ(records[i].name, c.names[i].c_str()) << c.what << " record " << i;
  }
  // Nothing beyond the written records, and never past the capacity.
  const std::size_t untouched = c.names.size();
  // Checks the first record after the expected ones. The longest case expects three names, so the
  // index stays inside the eight records; a case expecting eight would run past them.
  melvar_counter pristine;
  std::memset(&pristine, 0x5a, sizeof pristine);
  EXPECT_EQ(std::memcmp(&records[untouched], &pristine, sizeof pristine), 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Walk, WalkTable, ::testing::ValuesIn(walkCases()), [](const auto& info) {
  return melvar::testing::caseName(info.param.what);
});

TEST(Walk, FillsAllFieldsFromTheHeaderAndKeepsBytesAfterTheName) {
  IfMsg m;
  m.name = "utun12";
  m.index = 0xbeef;
  // Differs from the header's index so that reading the wrong one shows.
  m.sdlIndex = 3;  // the link-level address disagrees: the header wins
  // Both counters use the full 64 bits with differing bytes, so a truncated or reordered copy
  // cannot pass.
  m.received = 0x0123456789abcdefull;
  m.sent = 0xfedcba9876543210ull;
  // Behind a 2-byte message of another kind the interface message sits unaligned.
  const Bytes list = join({otherMsg(1, 6), ifMsg(m)});
  melvar_counter record;
  std::memset(&record, 'x', sizeof record);
  ASSERT_EQ(melvar::platform::walkInterfaceList(list.data(), list.size(), &record, 1), 1);
  EXPECT_EQ(std::string(record.name), "utun12");
  // The name takes six bytes and its terminator the seventh, so the fill must survive from offset
  // 7.
  EXPECT_EQ(std::string(record.name + 7, 8), std::string(8, 'x'));
  EXPECT_EQ(record.index, 0xbeefu);
  EXPECT_EQ(record.received, 0x0123456789abcdefull);
  EXPECT_EQ(record.sent, 0xfedcba9876543210ull);
}

TEST(Walk, ReadsNothingPastTheBytesGiven) {
  // Every prefix of a valid list: each is a clean result, and sanitizers see no stray read
  // since each prefix lives in a buffer of exactly its size.
  const Bytes list = join({named("en0"), otherMsg(12), named("utun3", 9)});
  // The range includes 0, where data() may be null, and the full size, where both interfaces are
  // found.
  for (std::size_t n = 0; n <= list.size(); ++n) {
    const Bytes prefix(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    melvar_counter records[4];
    const int result = melvar::platform::walkInterfaceList(prefix.data(), n, records, 4);
    // A cut inside a message gives -22, while a cut at a boundary or up to three bytes after it
    // gives the count so far.
    EXPECT_TRUE(result == -22 || (result >= 0 && result <= 2)) << "prefix " << n;
  }
}

}  // namespace
