// The usage-file reader on arbitrary text. Whatever it accepts (fully or in part) must write back
// to a file that it reads again without error and with the same values; a text that is not one
// JSON object must change nothing.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/usage_json.h"
#include "fuzz/check.h"

namespace {

// A strict reading; the reader itself is more lenient than this (half a surrogate pair stands for
// U+FFFD, a number beyond the range of a double is merely no count), so only what this accepts
// serves as the yardstick.
bool strictlyWellFormed(std::string_view text, nlohmann::json& value) {
  // The JSON library ends its input at a NUL; JSON allows none.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return false;
  value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  return !value.is_discarded();
}

// A key that the reader would match by folding case (ASCII capitals, the long s).
bool foldsOntoAName(const std::string& key) {
  static const char* kNames[] = {"day", "day_received", "day_sent", "total_received", "total_sent"};
  std::string folded;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      folded += 's';
      ++i;
    } else {
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
    }
  }
  for (const char* name : kNames) {
    if (folded == name && key != name) return true;
  }
  return false;
}

bool onlyExactKeys(const nlohmann::json& object) {
  for (const auto& [key, value] : object.items()) {
    if (foldsOntoAName(key)) return false;
  }
  return true;
}

// What a plain DOM reading says the fields are; the DOM keeps the last of duplicate keys.
void expectFieldsOf(const nlohmann::json& object, const melvar::core::usage& record) {
  auto field = [&](const char* name) -> const nlohmann::json* {
    auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
  };
  if (const auto* day = field("day")) FUZZ_CHECK(record.Day == day->get<std::string>());
  if (const auto* n = field("day_received"))
    FUZZ_CHECK(record.DayReceived == n->get<std::uint64_t>());
  if (const auto* n = field("day_sent")) FUZZ_CHECK(record.DaySent == n->get<std::uint64_t>());
  if (const auto* n = field("total_received"))
    FUZZ_CHECK(record.TotalReceived == n->get<std::uint64_t>());
  if (const auto* n = field("total_sent")) FUZZ_CHECK(record.TotalSent == n->get<std::uint64_t>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  melvar::core::usage record;
  const melvar::core::Status failure = melvar::core::decodeUsage(text, record);

  if (failure) FUZZ_CHECK(!failure->text.empty());
  nlohmann::json dom;
  if (strictlyWellFormed(text, dom)) {
    if (dom.is_null()) FUZZ_CHECK(!failure && record == melvar::core::usage{});
    if (!dom.is_object() && !dom.is_null()) {
      FUZZ_CHECK(failure && record == melvar::core::usage{});
    }
    if (dom.is_object() && !failure && onlyExactKeys(dom)) expectFieldsOf(dom, record);
  } else if (!failure) {
    // Accepted although not strictly JSON: still one object (or null) in the reader's eyes.
    FUZZ_CHECK(text.find_first_not_of(" \t\r\n") != std::string_view::npos);
  }

  // The reader only ever yields well-formed UTF-8 in the day, so the round trip is exact.
  const std::string written = melvar::core::encodeUsage(record);
  FUZZ_CHECK(written.starts_with("{\"day\":") && written.back() == '}');
  melvar::core::usage again;
  FUZZ_CHECK(!melvar::core::decodeUsage(written, again));
  FUZZ_CHECK(again == record);
  FUZZ_CHECK(melvar::core::encodeUsage(again) == written);
  return 0;
}
