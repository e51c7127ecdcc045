// The command-line parser on arbitrary argument lists (NUL-separated in the input). The parse
// must be total, and what it understood must survive being spelled out canonically again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_line.h"
#include "fuzz/check.h"

namespace {

// Splitting n NULs gives n + 1 parts, so "a\0\0b" becomes "a", "" and "b", and an empty input
// still gives one empty part. The result is therefore never empty, which the later call to front()
// relies on. The parts are views into the text and live no longer than it does.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The index runs one past the last byte so that the final part, which has no NUL after it, is
  // pushed too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> arguments = split(text);
  const melvar::core::ParsedCommandLine parsed = melvar::core::parseCommandLine(arguments);

  using Outcome = melvar::core::ParsedCommandLine::Outcome;
  if (parsed.outcome == Outcome::Error) {
    FUZZ_CHECK(!parsed.error.empty());
  } else {
    FUZZ_CHECK(parsed.error.empty());
  }
  if (parsed.outcome != Outcome::Run) return 0;

  const melvar::core::Options& o = parsed.options;
  const std::string diagnostics = "--diagnostics=" + o.diagnostics;
  const std::string sample = std::string("-sample=") + (o.sample ? "true" : "false");
  const std::string login = std::string("-login-status=") + (o.loginStatus ? "1" : "0");
  // Each option is spelled out in full, even when it holds its default. The "--" must end the
  // options: if "-unknown" were still read as one, the outcome would not be Run.
  const melvar::core::ParsedCommandLine again =
      melvar::core::parseCommandLine({diagnostics, sample, login, "--", "-unknown"});
  FUZZ_CHECK(again.outcome == Outcome::Run);
  FUZZ_CHECK(again.options.diagnostics == o.diagnostics && again.options.sample == o.sample &&
             again.options.loginStatus == o.loginStatus);

  const std::string usage = melvar::core::usageText(arguments.front());
  FUZZ_CHECK(usage.starts_with("Usage of ") && usage.ends_with("\n"));
  return 0;
}
