// The usage-file reader on arbitrary text. Whatever it accepts (fully or in part) must write back
// to a file that it reads again without error and with the same values; a text that is not one
// JSON object must change nothing.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/usage_json.h"
#include "fuzz/check.h"

namespace {

bool isWholeJsonObjectOrNull(std::string_view text, bool& isNull) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;  // the reader refuses a byte-order mark
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                               /*allow_exceptions=*/false);
  if (value.is_discarded()) return false;
  isNull = value.is_null();
  return value.is_object() || isNull;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  melvar::usage record;
  const melvar::Status failure = melvar::decodeUsage(text, record);

  bool isNull = false;
  if (!isWholeJsonObjectOrNull(text, isNull)) {
    FUZZ_CHECK(failure.has_value());
    FUZZ_CHECK(record == melvar::usage{});
  }
  if (isNull) FUZZ_CHECK(!failure && record == melvar::usage{});
  if (failure) FUZZ_CHECK(!failure->text.empty());

  // The reader only ever yields well-formed UTF-8 in the day, so the round trip is exact.
  const std::string written = melvar::encodeUsage(record);
  FUZZ_CHECK(written.starts_with("{\"day\":") && written.back() == '}');
  melvar::usage again;
  FUZZ_CHECK(!melvar::decodeUsage(written, again));
  FUZZ_CHECK(again == record);
  FUZZ_CHECK(melvar::encodeUsage(again) == written);
  return 0;
}
