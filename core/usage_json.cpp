#include "core/usage_json.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/json_writer.h"

namespace melvar::core {
namespace {

enum class Field { Day, DayReceived, DaySent, TotalReceived, TotalSent };

struct Key {
  const char* name;
  Field field;
};
constexpr std::array<Key, 5> kKeys{{{"day", Field::Day},
                                    {"day_received", Field::DayReceived},
                                    {"day_sent", Field::DaySent},
                                    {"total_received", Field::TotalReceived},
                                    {"total_sent", Field::TotalSent}}};

// `key` against one of our lower-case ASCII names. Besides the ASCII capitals, the long s
// (U+017F) is a case form of "s"; no other character folds onto a letter of our names.
bool equalsIgnoringCase(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (char wanted : name) {
    if (k >= key.size()) return false;
    char c = key[k];
    if (wanted == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
      continue;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != wanted) return false;
    ++k;
  }
  return k == key.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1 when there is none.
long escapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int digit = hexValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isNumberCharacter(char c) {
  return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Length of the well-formed JSON number at text[i], or 0 when it is not one. `asDouble` tells
// whether the reader takes it as a double: with a fraction, an exponent or over 20 digits.
std::size_t numberLength(std::string_view text, std::size_t i, bool& asDouble) {
  std::size_t k = i;
  auto digits = [&] {
    std::size_t from = k;
    while (k < text.size() && isDigit(text[k])) ++k;
    return k - from;
  };
  if (text[k] == '-') ++k;
  if (k >= text.size() || !isDigit(text[k])) return 0;
  std::size_t whole = text[k] == '0' ? (++k, 1) : digits();
  asDouble = whole > 20;
  if (k < text.size() && text[k] == '.') {
    ++k;
    if (digits() == 0) return 0;
    asDouble = true;
  }
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (digits() == 0) return 0;
    asDouble = true;
  }
  return k - i;
}

// Two well-formed things the reader refuses are rewritten first, keeping lengths and positions:
// half a surrogate pair in an escape, which stands for U+FFFD; and a number beyond the range
// of a double (1e400, a 400-digit integer). Such a number is no count, so any double of the
// same length means the same here.
std::string readableForm(std::string_view text) {
  std::string out(text);
  bool inString = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!inString) {
      inString = out[i] == '"';
      if (out[i] != '-' && !isDigit(out[i])) continue;
      // Only a whole run of number characters that is one number, so that no malformed text
      // ("1e5e5", "--1e5") turns well formed.
      std::size_t end = i;
      while (end < out.size() && isNumberCharacter(out[end])) ++end;
      bool asDouble = false;
      std::size_t length = end - i;
      // A double is never a count, whatever its value; at least three characters long.
      if (numberLength(out, i, asDouble) == length && asDouble) {
        out.replace(i, length, "0." + std::string(length - 2, '0'));
      }
      i = end - 1;
      continue;
    }
    if (out[i] == '"') {
      inString = false;
    } else if (out[i] == '\\') {
      long unit = escapedUnit(out, i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        ++i;  // the escaped character, whatever it is
        continue;
      }
      long next = escapedUnit(out, i + 6);
      if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
      out.replace(i, 6, "\\ufffd");
      i += 5;
    }
  }
  return out;
}

std::optional<Field> fieldFor(std::string_view key) {
  for (const Key& k : kKeys) {
    if (key == k.name) return k.field;
  }
  for (const Key& k : kKeys) {
    if (equalsIgnoringCase(key, k.name)) return k.field;
  }
  return std::nullopt;
}

const char* fieldName(Field field) {
  return kKeys[static_cast<std::size_t>(field)].name;
}

// One value found for a known key, kept until the whole text is known to be well formed.
struct Assignment {
  Field field;
  std::string text;          // for "day"
  std::uint64_t number = 0;  // for the counts
};

using Json = nlohmann::json;

// Collects top-level assignments; nested values are skipped, their type being what matters.
class UsageSax : public nlohmann::json_sax<Json> {
 public:
  std::vector<Assignment> assignments;
  std::optional<std::string> typeError;
  std::optional<std::string> syntaxError;
  bool notAnObject = false;
  bool sawObject = false;

  bool null() override {
    if (depth_ == 0) return true;  // a bare null reads as nothing
    if (depth_ == 1) pending_.reset();
    return true;
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t) override { return scalar("negative number"); }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 1 && pending_) {
      Field field = *pending_;
      pending_.reset();
      if (field == Field::Day) return mismatch(field, "number");
      assignments.push_back({field, {}, static_cast<std::uint64_t>(value)});
      return true;
    }
    return scalar("number");
  }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool string(string_t& value) override {
    if (depth_ == 1 && pending_) {
      Field field = *pending_;
      pending_.reset();
      if (field != Field::Day) return mismatch(field, "string");
      assignments.push_back({field, value, 0});
      return true;
    }
    return scalar("string");
  }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) sawObject = true;
    openContainer("object");
    return true;
  }
  bool key(string_t& value) override {
    if (depth_ == 1) pending_ = fieldFor(value);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    openContainer("array");
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::json::exception&) override {
    syntaxError = "неверный JSON (байт " + std::to_string(position) + ")";
    return false;
  }

 private:
  bool scalar(const char* type) {
    if (depth_ == 0) {
      notAnObject = true;
    } else if (depth_ == 1 && pending_) {
      Field field = *pending_;
      pending_.reset();
      return mismatch(field, type);
    }
    return true;
  }
  void openContainer(const char* type) {
    if (depth_ == 0 && std::string_view(type) != "object") notAnObject = true;
    if (depth_ == 1 && pending_) {
      Field field = *pending_;
      pending_.reset();
      mismatch(field, type);
    }
    ++depth_;
  }
  bool mismatch(Field field, const char* type) {
    if (!typeError) {
      typeError =
          std::string("значение \"") + fieldName(field) + "\" имеет неверный тип (" + type + ")";
    }
    return true;
  }

  int depth_ = 0;
  std::optional<Field> pending_;
};

void apply(const Assignment& assignment, usage& record) {
  if (assignment.field == Field::Day) {
    record.Day = assignment.text;
    return;
  }
  std::uint64_t value = assignment.number;
  switch (assignment.field) {
    case Field::DayReceived:
      record.DayReceived = value;
      break;
    case Field::DaySent:
      record.DaySent = value;
      break;
    case Field::TotalReceived:
      record.TotalReceived = value;
      break;
    case Field::TotalSent:
      record.TotalSent = value;
      break;
    case Field::Day:
      break;
  }
}

}  // namespace

void appendUsage(std::string& out, const usage& record) {
  out += "{\"day\":";
  appendJsonString(out, record.Day);
  out += ",\"day_received\":";
  appendJsonUnsigned(out, record.DayReceived);
  out += ",\"day_sent\":";
  appendJsonUnsigned(out, record.DaySent);
  out += ",\"total_received\":";
  appendJsonUnsigned(out, record.TotalReceived);
  out += ",\"total_sent\":";
  appendJsonUnsigned(out, record.TotalSent);
  out += '}';
}

std::string encodeUsage(const usage& record) {
  std::string out;
  appendUsage(out, record);
  return out;
}

Status decodeUsage(std::string_view text, usage& record) {
  // The reader would skip a byte-order mark silently; a JSON text may not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return Error{"неверный JSON: метка порядка байтов"};
  // The reader takes a NUL for the end of the text, and would accept whatever follows it unseen;
  // JSON allows one nowhere.
  if (text.find('\0') != std::string_view::npos) return Error{"неверный JSON: нулевой байт"};
  UsageSax sax;
  std::string readable = readableForm(text);
  bool parsed = Json::sax_parse(readable.begin(), readable.end(), &sax,
                                nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!parsed || sax.syntaxError) {
    return Error{sax.syntaxError.value_or("неверный JSON")};
  }
  if (sax.notAnObject) return Error{"в файле не объект JSON"};
  for (const Assignment& assignment : sax.assignments) apply(assignment, record);
  if (sax.typeError) return Error{*sax.typeError};
  return std::nullopt;
}

}  // namespace melvar::core
