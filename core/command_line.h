// The command line: -sample, -diagnostics <path>, -login-status, with one or two dashes.
#ifndef MELVAR_CORE_COMMAND_LINE_H
#define MELVAR_CORE_COMMAND_LINE_H

#include <string>
#include <string_view>
#include <vector>

namespace melvar::core {

struct Options {
  bool sample = false;
  std::string diagnostics;
  bool loginStatus = false;
};

struct ParsedCommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // the one line before the usage text, without its line break
};

// Parses the arguments after the program name; stops at the first non-option or after "--".
ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& arguments);

// "Usage of <program>:" and one entry per option, alphabetically.
std::string usageText(std::string_view program);

}  // namespace melvar::core

#endif  // MELVAR_CORE_COMMAND_LINE_H
