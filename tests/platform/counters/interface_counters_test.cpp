// Reading the interface list: the kept buffer, measuring, and the ENOMEM retries.
#include "platform/counters/interface_counters.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "tests/support/fake_host.h"
#include "tests/support/fake_interface_list.h"
#include "tests/support/if_msg_builder.h"

namespace {

using melvar::testing::FakeInterfaceList;
using melvar::testing::IfMsg;
using melvar::testing::ifMsg;
using melvar::testing::join;

// The list buffer and its capacity are globals that outlive a call, so SetUp empties them;
// otherwise the number of measures would depend on which test ran before.
class CountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A process that has not read yet.
    melvar::platform::ifListBuffer = {};
    melvar::platform::ifListCapacity = 0;
    fake.list = join({ifMsg(IfMsg{}), ifMsg(IfMsg{.name = "utun4", .index = 12})});
    installed = melvar::testing::replaceServices(
        [this](melvar::host::Services& s) { s.interfaceList = &fake; });
  }
  void TearDown() override { installed.reset(); }

  // Offers room for 8 records, so a longer list gives -84 here.
  int call() { return melvar_counters(records, 8); }

  FakeInterfaceList fake;
  std::unique_ptr<melvar::host::ServicesOverride> installed;
  melvar_counter records[8] = {};
};

// Capacity 0 makes the first call ask for the size, add 4096 bytes of slack and read into that.
// The second call finds the buffer large enough and goes straight to the read.
TEST_F(CountersTest, FirstCallMeasuresWithSlackThenReadsAndLaterCallsOnlyRead) {
  ASSERT_EQ(call(), 2);
  EXPECT_STREQ(records[1].name, "utun4");
  EXPECT_EQ(records[1].index, 12u);
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_TRUE(fake.calls[0].measure);
  EXPECT_EQ(fake.calls[1].length, fake.list.size() + 4096);
  EXPECT_EQ(melvar::platform::ifListCapacity, fake.list.size() + 4096);
  EXPECT_FALSE(fake.badName);

  const unsigned char* buffer = melvar::platform::ifListBuffer.data();
  fake.calls.clear();
  EXPECT_EQ(call(), 2);
  EXPECT_EQ(fake.measures(), 0);
  EXPECT_EQ(fake.reads(), 1);
  EXPECT_EQ(melvar::platform::ifListBuffer.data(), buffer);  // no new allocation
}

// Thirty more messages of at least 168 bytes add 5040 or more, which the 4096 bytes of slack
// cannot absorb. The expected order is a failed read, a measure, then a read with the new length.
TEST_F(CountersTest, ListThatOutgrewTheBufferIsMeasuredAgainOnce) {
  ASSERT_EQ(call(), 2);
  // Grow the list beyond the slack: the next read fails with ENOMEM and the call re-measures.
  for (int i = 0; i < 30; ++i) fake.list = join({fake.list, ifMsg(IfMsg{.name = "bridge0"})});
  fake.calls.clear();
  EXPECT_EQ(call(), -84);  // 32 interfaces do not fit 8 records
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_FALSE(fake.calls[0].measure);
  EXPECT_TRUE(fake.calls[1].measure);
  EXPECT_EQ(fake.calls[2].length, fake.list.size() + 4096);

  // The -84 came from too few records, not from the buffer, so the larger buffer was kept and this
  // call needs no measure.
  fake.calls.clear();
  melvar_counter many[64];
  EXPECT_EQ(melvar_counters(many, 64), 32);
  EXPECT_EQ(fake.measures(), 0);
}

// Even a read right after a measure can fail with ENOMEM, so the pair is repeated: two measures
// and two reads. The buffer that worked is then kept.
TEST_F(CountersTest, ScriptedEnomemOnFirstReadThenSuccess) {
  fake.readErrors = {ENOMEM};
  EXPECT_EQ(call(), 2);
  EXPECT_EQ(fake.measures(), 2);
  EXPECT_EQ(fake.reads(), 2);
  fake.calls.clear();
  EXPECT_EQ(call(), 2);
  EXPECT_EQ(fake.measures(), 0);
}

TEST_F(CountersTest, ThreeEnomemReadsGiveMinus12AndTheNextCallMeasures) {
  fake.readErrors = {ENOMEM, ENOMEM, ENOMEM};
  EXPECT_EQ(call(), -12);
  EXPECT_EQ(fake.reads(), 3);
  EXPECT_EQ(fake.measures(), 3);
  // Giving up resets the capacity, which is what forces the next call to measure.
  EXPECT_EQ(melvar::platform::ifListCapacity, 0u);
  fake.calls.clear();
  EXPECT_EQ(call(), 2);
  EXPECT_TRUE(fake.calls.at(0).measure);
}

// The first read uses the kept buffer without measuring, so the sequence is read, measure, read,
// measure, read: three reads but only two measures.
TEST_F(CountersTest, BufferFromAnEarlierCallMeasuresAtMostTwice) {
  ASSERT_EQ(call(), 2);
  fake.calls.clear();
  fake.readErrors = {ENOMEM, ENOMEM, ENOMEM};
  EXPECT_EQ(call(), -12);
  EXPECT_EQ(fake.reads(), 3);
  EXPECT_EQ(fake.measures(), 2);
}

// Only ENOMEM is retried. Another errno comes back negated after a single read and says nothing
// about the buffer size, so the capacity stays.
TEST_F(CountersTest, OtherReadErrorIsReturnedAndTheBufferKept) {
  ASSERT_EQ(call(), 2);
  const std::size_t capacity = melvar::platform::ifListCapacity;
  fake.calls.clear();
  fake.readErrors = {EPERM};
  EXPECT_EQ(call(), -EPERM);
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(melvar::platform::ifListCapacity, capacity);
  fake.calls.clear();
  EXPECT_EQ(call(), 2);
  EXPECT_EQ(fake.measures(), 0);
}

TEST_F(CountersTest, FailedMeasureReturnsMinusErrno) {
  fake.measureError = EACCES;
  EXPECT_EQ(call(), -EACCES);
  EXPECT_EQ(fake.reads(), 0);
}

// SIZE_MAX - 10 plus 4096 would wrap round to 4085, a small and plausible size, so the sum has to
// be checked before it is used. Capacity drops to 0 while the old bytes stay untouched.
TEST_F(CountersTest, ImpossibleSizeIsOutOfMemoryAndLeavesTheOldBuffer) {
  ASSERT_EQ(call(), 2);
  const std::vector<unsigned char> before = melvar::platform::ifListBuffer;
  // A size whose slack overflows, after a read found the kept buffer too small...
  fake.reportedSize = SIZE_MAX - 10;
  fake.readErrors = {ENOMEM};
  fake.calls.clear();
  EXPECT_EQ(call(), -12);
  EXPECT_EQ(fake.reads(), 1);
  EXPECT_EQ(melvar::platform::ifListCapacity, 0u);
  EXPECT_EQ(melvar::platform::ifListBuffer, before);
  // ...and then one no buffer can have: the call measures at once and fails the same way.
  fake.reportedSize = SIZE_MAX - 5000;
  fake.calls.clear();
  EXPECT_EQ(call(), -12);
  EXPECT_EQ(fake.reads(), 0);
  EXPECT_EQ(melvar::platform::ifListCapacity, 0u);
  EXPECT_EQ(melvar::platform::ifListBuffer, before);

  fake.reportedSize = 0;
  // The capacity is still 0, so this call must measure anew; its success shows that the two
  // failures left nothing behind.
  EXPECT_EQ(call(), 2);
}

TEST_F(CountersTest, BadListBytesReachTheCallerAsMinus22) {
  // The four extra bytes claim a length of 2. The error replaces the count, although one good
  // interface came before it.
  fake.list = join({ifMsg(IfMsg{}), melvar::testing::Bytes{2, 0, 0, 0}});
  EXPECT_EQ(call(), -22);
}

}  // namespace
