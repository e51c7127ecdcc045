#include "core/usage_json.h"

#include <gtest/gtest.h>

#include <string>

namespace melvar::core {
namespace {

TEST(UsageJson, EncodesCompactlyInKeyOrder) {
  usage record{"2025-03-07", 1536, 512, 1048576, 65536};
  EXPECT_EQ(encodeUsage(record), R"({"day":"2025-03-07","day_received":1536,"day_sent":512,)"
                                 R"("total_received":1048576,"total_sent":65536})");
  EXPECT_EQ(encodeUsage(usage{"<&>", 0, 0, 0, 0}),
            R"({"day":"\u003c\u0026\u003e","day_received":0,"day_sent":0,)"
            R"("total_received":0,"total_sent":0})");
}

TEST(UsageJson, RoundTripsExtremes) {
  usage record{"2025-12-31", UINT64_MAX, 0, UINT64_MAX - 1, 1};
  usage read;
  EXPECT_FALSE(decodeUsage(encodeUsage(record), read));
  EXPECT_EQ(read, record);
}

// What a file leaves in a record that started as `start`.
struct Case {
  std::string text;
  bool error;
  usage expected;
};

const usage kStart{"2000-01-01", 1, 2, 3, 4};

TEST(UsageJson, ReadingRules) {
  const Case cases[] = {
      {R"({"day":"2025-03-07","day_received":10,"day_sent":20,"total_received":30,"total_sent":40})",
       false,
       {"2025-03-07", 10, 20, 30, 40}},
      // absent keys and nulls leave fields alone, unknown keys are ignored
      {R"({"day_sent":7,"day":null,"extra":[1,{"day":"x"}]})", false, {"2000-01-01", 1, 7, 3, 4}},
      // case-insensitive match; the later duplicate wins whatever its spelling
      {R"({"DAY":"2025-03-08","Total_Sent":9})", false, {"2025-03-08", 1, 2, 3, 9}},
      {R"({"day_sent":5,"DAY_SENT":6})", false, {"2000-01-01", 1, 6, 3, 4}},
      {R"({"DAY_SENT":6,"day_sent":5})", false, {"2000-01-01", 1, 5, 3, 4}},
      {" \n{\"day\":\"\\u0032\"}\t", false, {"2", 1, 2, 3, 4}},
      {R"({"d\u0061y_sent":5,"day_sent":null})", false, {"2000-01-01", 1, 5, 3, 4}},
      // the long s is a case form of s
      {"{\"DAY_\u017FENT\":6,\"day_\u017F\":1}", false, {"2000-01-01", 1, 6, 3, 4}},
      // half a surrogate pair is well formed and reads as U+FFFD; a whole pair is kept
      {R"({"day":"\ud800\u0041\udc00","day_sent":7})", false, {"\uFFFDA\uFFFD", 1, 7, 3, 4}},
      {R"({"x\udbff":"\\ud800\"","day":"\ud83d\ude00\ud800\ud83d\ude00"})",
       false,
       {"\U0001F600\uFFFD\U0001F600", 1, 2, 3, 4}},
      {R"({"day_sent":-1,"day_sent":5})", true, {"2000-01-01", 1, 5, 3, 4}},
      {R"({"day_sent":5,"day_sent":-1})", true, {"2000-01-01", 1, 5, 3, 4}},
      {"null", false, kStart},
      {"{}", false, kStart},
      // wrong types: an error, but the object's other keys still count
      {R"({"day":"2025-03-07","day_received":-1})", true, {"2025-03-07", 1, 2, 3, 4}},
      {R"({"day_received":-0,"day_sent":8})", true, {"2000-01-01", 1, 8, 3, 4}},
      {R"({"day_received":1.5,"total_sent":1})", true, {"2000-01-01", 1, 2, 3, 1}},
      {R"({"day_received":1e3})", true, kStart},
      {R"({"day_received":18446744073709551616})", true, kStart},
      // beyond the range of a double: still just a wrong value, or an ignored one
      {R"({"day":"2025-03-07","day_received":1e400})", true, {"2025-03-07", 1, 2, 3, 4}},
      {"{\"day_received\":" + std::string(400, '9') + ",\"day_sent\":3}",
       true,
       {"2000-01-01", 1, 3, 3, 4}},
      {"{\"x\":[-1E+400,-" + std::string(400, '9') + "],\"day_sent\":3}",
       false,
       {"2000-01-01", 1, 3, 3, 4}},
      {R"({"day_received":"5","day":7,"total_received":true,"total_sent":{"a":1}})", true, kStart},
      {R"({"day":["2025"],"day_sent":3})", true, {"2000-01-01", 1, 3, 3, 4}},
      // not one well-formed object: an error and nothing read
      {"", true, kStart},
      {"   ", true, kStart},
      {"[]", true, kStart},
      {R"("text")", true, kStart},
      {"12", true, kStart},
      {R"({"day_sent":5} x)", true, kStart},
      {R"({"day_sent":5}{})", true, kStart},
      {R"({"day_sent":5)", true, kStart},
      {R"({"day_sent":5,"x":1e5e5})", true, kStart},
      {R"({"day_sent":5,"x":--1e5})", true, kStart},
      {R"({"day_sent":5,"x":1.})", true, kStart},
      {R"({"day_sent":5,"x":01.5})", true, kStart},
      {"\xEF\xBB\xBF{\"day_sent\":5}", true, kStart},
      // the reader would end the text at the NUL and never see the rest
      {std::string("{\"day_sent\":5}\0junk", 19), true, kStart},
      {std::string("{\"day_sent\":5}\0", 15), true, kStart},
      {std::string("{\"day\":\"a\0b\"}", 13), true, kStart},
  };
  for (const Case& c : cases) {
    usage record = kStart;
    Status failure = decodeUsage(c.text, record);
    EXPECT_EQ(failure.has_value(), c.error) << c.text;
    EXPECT_EQ(record, c.expected) << c.text;
    if (failure) {
      EXPECT_FALSE(failure->text.empty()) << c.text;
    }
  }
}

}  // namespace
}  // namespace melvar::core
