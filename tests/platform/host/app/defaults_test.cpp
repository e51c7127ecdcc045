/*
 * Checks that stored JSON values convert on reading to the integer or boolean asked for, and that
 * reading through UserDefaults never writes the converted value back.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/host/app/defaults_store.h"
#include "platform/host/app/user_defaults.h"

namespace melvar::host {
namespace {

// Text is read by its leading number, so " 10 seconds" gives 10. Numbers out of range, such as
// 1e300, give integer 0 but still count as true. "YES" is true although its integer is 0.
TEST(DefaultsCoercion, StoredValuesReadAsTheTypeAskedFor) {
  struct Case {
    nlohmann::json stored;
    long long integer;
    bool boolean;
  };
  const Case cases[] = {
      {5, 5, true},
      {0, 0, false},
      {-3, -3, true},
      {5.9, 5, true},
      {true, 1, true},
      {false, 0, false},
      {"7", 7, true},
      {" 10 seconds", 10, true},
      {"abc", 0, false},
      {"YES", 0, true},
      {"no", 0, false},
      {"007", 7, true},
      {"0", 0, false},
      {1e300, 0, true},
      {18446744073709551615ull, 0, true},
      {"99999999999999999999", 0, true},
      {nlohmann::json::array({10}), 0, false},
      {nlohmann::json::object({{"a", 1}}), 0, false},
      {nullptr, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserDefaults::integerValue(c.stored), c.integer) << c.stored.dump();
    EXPECT_EQ(UserDefaults::boolValue(c.stored), c.boolean) << c.stored.dump();
  }
}

TEST(DefaultsCoercion, ReadingAWrongTypeRewritesNothing) {
  auto store = std::make_unique<MemoryDefaultsStore>();
  // Ownership moves into defaults below; this pointer keeps the store visible to the test while
  // defaults lives.
  MemoryDefaultsStore* raw = store.get();
  raw->domains["d"] = {{"interval", "fast"}, {"showSpeed", nlohmann::json::array()}};
  UserDefaults defaults("d", std::move(store));
  EXPECT_EQ(defaults.integerForKey("interval"), 0);
  EXPECT_FALSE(defaults.boolForKey("showSpeed"));
  EXPECT_EQ(defaults.integerForKey("absent"), 0);
  EXPECT_EQ(raw->saves, 0);
  EXPECT_EQ(raw->domains["d"]["interval"], "fast");
}

}  // namespace
}  // namespace melvar::host
