/*
 * Pins the exact texts for sizes, rates and interface names, mostly as tables of inputs and
 * results. Sizes and plain rates use the units from Б to ЭиБ, while the compact rate has its own
 * rules for decimals and padding and stops at TB/s. Spaces in the expected compact texts are part
 * of the result.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace melvar::core {
namespace {

struct Case {
  double input;
  const char* expected;
};

TEST(Units, RoundsAfterChoosingTheUnitTiesToEven) {
  // The unit comes from the value before rounding, so 1023.5 stays in Б as 1024, and 1048575 gives
  // 1024.0 КиБ instead of 1.0 МиБ. Ties go to the even digit: 1280 is 1.25 КиБ and shows 1.2, 1792
  // is 1.75 КиБ and shows 1.8. Past ЭиБ there is no larger unit, so the number just grows.
  const Case cases[] = {
      {0, "0 Б"},
      {0.5, "0 Б"},
      {0.6, "1 Б"},
      {1.5, "2 Б"},
      {2.5, "2 Б"},
      {1023, "1023 Б"},
      {1023.5, "1024 Б"},
      {1024, "1.0 КиБ"},
      {1076, "1.1 КиБ"},
      {1280, "1.2 КиБ"},
      {1536, "1.5 КиБ"},
      {1792, "1.8 КиБ"},
      {1048575, "1024.0 КиБ"},
      {1048576, "1.0 МиБ"},
      {10485760, "10.0 МиБ"},
      {1610612736, "1.5 ГиБ"},
      {std::ldexp(1.0, 40), "1.0 ТиБ"},
      {std::ldexp(1.0, 50), "1.0 ПиБ"},
      {std::ldexp(1.0, 60), "1.0 ЭиБ"},
      {std::ldexp(1024.0, 60), "1024.0 ЭиБ"},
      {std::ldexp(1.0, 80), "1048576.0 ЭиБ"},
  };
  for (const Case& c : cases) EXPECT_EQ(units(c.input), c.expected) << c.input;
}

TEST(Units, AmountAndRate) {
  EXPECT_EQ(amount(std::numeric_limits<std::uint64_t>::max()), "16.0 ЭиБ");
  EXPECT_EQ(amount(123'456'789), "117.7 МиБ");
  EXPECT_EQ(rate(0), "0 Б/с");
  EXPECT_EQ(rate(1536), "1.5 КиБ/с");
  EXPECT_EQ(rate(1023.6), "1024 Б/с");
}

TEST(CompactRate, FixedWidthWithUnitPaddedRight) {
  // Decimals are also chosen before rounding, two below 10 and one from there on: 9.999 gives
  // 10.00 but 10 gives 10.0. The number is padded to five characters, so 1023.0 makes the text one
  // character longer than the rest.
  const Case cases[] = {
      {0, " 0.00 B/s "},
      {0.4, " 0.40 B/s "},
      {9.994, " 9.99 B/s "},
      {9.999, "10.00 B/s "},
      {10, " 10.0 B/s "},
      {99.94, " 99.9 B/s "},
      {99.95, "100.0 B/s "},
      {512, "512.0 B/s "},
      {999.95, "1000.0 B/s "},
      {1023, "1023.0 B/s "},
      {1024, " 1.00 KB/s"},
      {1536, " 1.50 KB/s"},
      {10239, "10.00 KB/s"},
      {10240, " 10.0 KB/s"},
      {1048576, " 1.00 MB/s"},
      {125e6, "119.2 MB/s"},
      {std::ldexp(1.0, 30), " 1.00 GB/s"},
      {std::ldexp(1.0, 40), " 1.00 TB/s"},
      {std::ldexp(1.0, 50), "1024.0 TB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(compactRate(c.input), c.expected) << c.input;
}

TEST(InterfaceNames, JoinsInListOrderOrSaysNoNetwork) {
  EXPECT_EQ(interfaceNames({}), "нет активной сети");
  EXPECT_EQ(interfaceNames({{"TCP/UDP", 1, 0, 0}}), "TCP/UDP");
  // The order is neither sorted nor freed of duplicates.
  EXPECT_EQ(interfaceNames({{"utun6", 9, 0, 0}, {"utun4", 7, 0, 0}, {"utun6", 9, 0, 0}}),
            "utun6, utun4, utun6");
}

// Interface names are bytes to the kernel; the text shown holds U+FFFD for each byte that is
// not part of well-formed UTF-8, and keeps every well-formed character as it is.
TEST(InterfaceNames, AreMadeValidUtf8) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"wg\xff", "wg\xef\xbf\xbd"},
      {"tun\xc3", "tun\xef\xbf\xbd"},                                    // cut short
      {"ppp\xc0\xaf", "ppp\xef\xbf\xbd\xef\xbf\xbd"},                    // overlong
      {"utun\xed\xa0\x80", "utun\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"wg-\xd0\xb2\xd0\xbf\xd0\xbd", "wg-\xd0\xb2\xd0\xbf\xd0\xbd"},    // впн
      {"tap\xf0\x9f\x90\x8d", "tap\xf0\x9f\x90\x8d"},
  };
  for (const Case& c : cases) {
    // The second name shows that a sequence cut short at the end of the first does not swallow the
    // separator.
    EXPECT_EQ(interfaceNames({{c.name, 3, 0, 0}, {"ppp0", 4, 0, 0}}), c.shown + ", ppp0") << c.name;
  }
}

}  // namespace
}  // namespace melvar::core
