/*
 * Checks the exact text the JSON writers append for strings, doubles and unsigned integers. The
 * helpers start each case from an empty string, and the unsigned test writes twice into one string
 * to show that earlier content stays.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace melvar::core {
namespace {

std::string jsonQuoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string number(double value) {
  std::string out;
  appendJsonDouble(out, value);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string input;
    const char* expected;
  };
  // The characters <, & and > and the separators U+2028 and U+2029 are escaped although JSON
  // allows them bare, while 0x7f passes unchanged. The explicit length 3 is needed because the
  // text starts with a NUL, which would otherwise end it.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"↓ 1.0 КиБ\n↑ 2 Б", "\"↓ 1.0 КиБ\\n↑ 2 Б\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // four-byte sequence kept
      {"a\xffz", R"("a\ufffdz")"},                            // stray byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated: each byte replaced
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xbf", R"("\ufffd\ufffd")"},                      // continuation bytes alone
  };
  for (const Case& c : cases) EXPECT_EQ(jsonQuoted(c.input), c.expected) << c.input;
}

TEST(JsonNumber, ShortestRoundTripWithBareExponent) {
  struct Case {
    double input;
    const char* expected;
  };
  // The digits are the fewest that read back as the same double. Plain notation holds from 1e-6 to
  // below 1e21, filled up with zeros; outside that range an exponent without leading zeros
  // follows. NaN and infinity become null because JSON has no such numbers.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {500, "500"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-300, "1.5e-300"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(number(c.input), c.expected) << c.input;
}

TEST(JsonNumber, UnsignedIsPlainDigits) {
  std::string out;
  appendJsonUnsigned(out, 0);
  out += ',';
  // This value has no exact double, so the last digits would differ if it passed through one.
  appendJsonUnsigned(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "0,18446744073709551615");
}

}  // namespace
}  // namespace melvar::core
