// The diagnostics encoder with arbitrary bytes in every string and arbitrary numbers: the line
// must be one valid UTF-8 JSON object that reads back to what was recorded.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/diagnostics.h"
#include "core/usage_json.h"
#include "fuzz/check.h"
#include "fuzz/utf8.h"

namespace {

// A string written as is (valid UTF-8) must read back unchanged; invalid bytes become U+FFFD,
// so then only the length can be bounded.
void checkString(const nlohmann::json& value, const std::string& original) {
  FUZZ_CHECK(value.is_string());
  const std::string& read = value.get_ref<const std::string&>();
  FUZZ_CHECK(melvar::fuzz::isValidUtf8(read));
  if (melvar::fuzz::isValidUtf8(original)) {
    FUZZ_CHECK(read == original);
  } else {
    FUZZ_CHECK(read.size() <= original.size() * 3);
  }
}

void checkNumber(const nlohmann::json& value, double original) {
  if (!std::isfinite(original)) {
    FUZZ_CHECK(value.is_null());
    return;
  }
  FUZZ_CHECK(value.is_number());
  FUZZ_CHECK(value.get<double>() == original);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with an odd offset, so the offset form is exercised as well as "Z".
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  FuzzedDataProvider in(data, size);
  melvar::core::DiagnosticsRecord record;
  // Years far outside the calendar are fine to the encoder; keep the clock readings sane.
  record.at.wallSeconds = in.ConsumeIntegralInRange<std::int64_t>(-62135596800, 253402300799);
  record.at.wallNanos = in.ConsumeIntegralInRange<std::int32_t>(0, 999'999'999);
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) {
    melvar::core::counter c;
    c.Name = in.ConsumeRandomLengthString(64);
    c.Index = in.ConsumeIntegral<std::uint32_t>();
    c.Received = in.ConsumeIntegral<std::uint64_t>();
    c.Sent = in.ConsumeIntegral<std::uint64_t>();
    record.counters.push_back(c);
  }
  record.down = in.ConsumeFloatingPoint<double>();
  record.up = in.ConsumeFloatingPoint<double>();
  record.width = in.ConsumeFloatingPoint<double>();
  record.usage.Day = in.ConsumeRandomLengthString(32);
  record.usage.DayReceived = in.ConsumeIntegral<std::uint64_t>();
  record.usage.DaySent = in.ConsumeIntegral<std::uint64_t>();
  record.usage.TotalReceived = in.ConsumeIntegral<std::uint64_t>();
  record.usage.TotalSent = in.ConsumeIntegral<std::uint64_t>();
  record.title = in.ConsumeRemainingBytesAsString();

  const std::string line = melvar::core::encodeDiagnostics(record);
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  FUZZ_CHECK(melvar::fuzz::isValidUtf8(line));
  FUZZ_CHECK(line.find_first_of("<>&\r\t") == std::string::npos);
  FUZZ_CHECK(line.find("\xE2\x80\xA8") == std::string::npos &&
             line.find("\xE2\x80\xA9") == std::string::npos);
  for (char c : line.substr(0, line.size() - 1)) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);

  const auto parsed = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_object() && parsed.size() == 7);
  const char* keys[] = {"At", "Counters", "Down", "Up", "Usage", "Title", "Width"};
  std::size_t k = 0;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) FUZZ_CHECK(it.key() == keys[k++]);

  FUZZ_CHECK(parsed["At"].is_string() && !parsed["At"].get<std::string>().empty());
  const auto& list = parsed["Counters"];
  FUZZ_CHECK(list.is_array() && list.size() == record.counters.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const melvar::core::counter& c = record.counters[i];
    checkString(list[i]["Name"], c.Name);
    FUZZ_CHECK(list[i]["Index"].get<std::uint64_t>() == c.Index);
    FUZZ_CHECK(list[i]["Received"].get<std::uint64_t>() == c.Received);
    FUZZ_CHECK(list[i]["Sent"].get<std::uint64_t>() == c.Sent);
  }
  checkNumber(parsed["Down"], record.down);
  checkNumber(parsed["Up"], record.up);
  checkNumber(parsed["Width"], record.width);
  checkString(parsed["Title"], record.title);
  checkString(parsed["Usage"]["day"], record.usage.Day);

  // The embedded usage object is exactly what the usage file would hold, and the reader takes it.
  const std::string usageText = parsed["Usage"].dump();
  melvar::core::usage back;
  FUZZ_CHECK(!melvar::core::decodeUsage(usageText, back));
  FUZZ_CHECK(back.DayReceived == record.usage.DayReceived && back.DaySent == record.usage.DaySent &&
             back.TotalReceived == record.usage.TotalReceived &&
             back.TotalSent == record.usage.TotalSent);
  FUZZ_CHECK(line.find(melvar::core::encodeUsage(record.usage)) != std::string::npos);
  return 0;
}
