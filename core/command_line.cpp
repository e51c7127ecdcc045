/*
 * Turns the program arguments into an options record, or into a help or error outcome for the
 * caller to act on. The parser walks the arguments from left to right, strips one or two dashes,
 * splits off a value at the first "=" and looks the name up in the table that the usage text also
 * prints. Each option is stored as soon as it is read, so a repeated one overwrites the earlier
 * value. The first bad argument or help request ends the walk at once.
 */
#include "core/command_line.h"

#include <array>

namespace melvar::core {
namespace {

// A Switch takes a value only after "="; a Text also takes the next argument.
enum class Kind { Switch, Text };

struct Definition {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// Alphabetical: the usage text lists them in this order.
constexpr std::array<Definition, 3> kOptions{{
    {"diagnostics", Kind::Text, "Записывать контрольные снимки в JSONL (только для проверки)"},
    {"login-status", Kind::Switch, "Показать системное состояние автозапуска"},
    {"sample", Kind::Switch, "Вывести системные счётчики и завершить"},
}};

// Matches the whole name, case included; the pointer leads into the constant table and is null for
// an unknown name.
const Definition* find(std::string_view name) {
  for (const Definition& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The spellings of true and false that switches accept after "=".
bool parseSwitch(std::string_view text, bool& value) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return value = true, true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return value = false, true;
  }
  return false;
}

// A control character as an escape, so that an error line stays one line; false for others.
bool appendControl(std::string& out, char c) {
  static constexpr std::string_view kShort = "\a\b\t\n\v\f\r";
  // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
  // characters; unsigned, they pass through unescaped.
  unsigned char byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte != 0x7F) return false;
  if (std::size_t at = kShort.find(c); at != std::string_view::npos) {
    out += '\\';
    // Both strings must keep the same order: a line break is at position 3 in kShort, and position
    // 3 here is 'n'.
    out += "abtnvfr"[at];
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return true;
}

std::string visible(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!appendControl(out, c)) out += c;
  }
  return out;
}

// Unlike visible, this also escapes quotes and backslashes, so the closing quote stays
// unambiguous.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (appendControl(out, c)) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A new table entry needs a line here too, or it would parse without any effect.
void assign(Options& options, const Definition& option, bool on, std::string_view text) {
  if (option.name == "diagnostics") options.diagnostics = std::string(text);
  if (option.name == "login-status") options.loginStatus = on;
  if (option.name == "sample") options.sample = on;
}

// Starts from a fresh record, so options read before the error are dropped.
ParsedCommandLine failure(std::string message) {
  ParsedCommandLine parsed;
  parsed.outcome = ParsedCommandLine::Outcome::Error;
  parsed.error = std::move(message);
  return parsed;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& arguments) {
  ParsedCommandLine parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    // A lone "-" is too short to be an option and ends the walk as well.
    if (argument.size() < 2 || argument[0] != '-') break;  // the first non-option ends options
    std::string_view name = argument.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--"
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + visible(argument));
    }
    std::string_view value;
    bool hasValue = false;
    if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    const Definition* option = find(name);
    if (option == nullptr) {
      // Reached only when the table has no such name, so an option defined as "h" or "help" would
      // take precedence.
      if (name == "h" || name == "help") {
        parsed.outcome = ParsedCommandLine::Outcome::Help;
        return parsed;
      }
      return failure("flag provided but not defined: -" + visible(name));
    }
    if (option->kind == Kind::Switch) {
      bool on = true;
      if (hasValue && !parseSwitch(value, on)) {
        return failure("invalid boolean value " + quoted(value) + " for -" + std::string(name) +
                       ": parse error");
      }
      assign(parsed.options, *option, on, {});
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= arguments.size()) {
        return failure("flag needs an argument: -" + std::string(name));
      }
      // The next argument is taken whatever it looks like: "-diagnostics -sample" sets the path to
      // "-sample" and leaves the switch off. Advancing i keeps it from being read again as an
      // option.
      value = arguments[++i];
    }
    assign(parsed.options, *option, false, value);
  }
  return parsed;
}

std::string usageText(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const Definition& option : kOptions) {
    text += "  -" + std::string(option.name);
    if (option.kind == Kind::Text) text += " string";
    text += "\n    \t" + std::string(option.help) + "\n";
  }
  return text;
}

}  // namespace melvar::core
