/*
 * Scales byte counts and speeds by 1024 until they fit a unit, then rounds once when the digits
 * are written. The plain texts and the padded title speed share the number formatting but have
 * separate unit tables and decimals.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>

#include "core/json_writer.h"

namespace melvar::core {
namespace {

constexpr const char* kUnitNames[] = {"Б", "КиБ", "МиБ", "ГиБ", "ТиБ", "ПиБ", "ЭиБ"};
constexpr const char* kCompactNames[] = {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};

// Width counts bytes, which equals characters only for ASCII text such as digits; longer text
// comes back whole.
std::string padLeft(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string padRight(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

std::string fixedDecimals(double value, int decimals) {
  // Enough for the largest double in fixed notation (309 digits) plus sign and decimals.
  char buffer[400];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

std::string units(double bytes) {
  int i = 0;
  // The limit of 6 is the last index of kUnitNames, so larger values stay in that unit. Units are
  // chosen before rounding: 1536 gives "1.5 КиБ", but 1048575 gives "1024.0 КиБ".
  while (bytes >= 1024 && i < 6) {
    bytes = std::ldexp(bytes, -10);
    ++i;
  }
  return fixedDecimals(bytes, i == 0 ? 0 : 1) + " " + kUnitNames[i];
}

std::string rate(double bytesPerSecond) {
  return units(bytesPerSecond) + "/с";
}

std::string amount(std::uint64_t bytes) {
  return units(static_cast<double>(bytes));
}

std::string compactRate(double bytesPerSecond) {
  int i = 0;
  while (bytesPerSecond >= 1024 && i < 4) {
    bytesPerSecond = std::ldexp(bytesPerSecond, -10);
    ++i;
  }
  // The choice looks at the value before rounding, so 9.999 reads "10.00".
  std::string number = fixedDecimals(bytesPerSecond, bytesPerSecond < 10 ? 2 : 1);
  // For 1536 the number "1.50" gains one leading space; "B/s" gains a trailing one to match the
  // longer names.
  return padLeft(std::move(number), 5) + " " + padRight(kCompactNames[i], 4);
}

std::string interfaceNames(const std::vector<counter>& counters) {
  if (counters.empty()) return "нет активной сети";
  std::string names;
  for (std::size_t i = 0; i < counters.size(); ++i) {
    if (i > 0) names += ", ";
    names += validUtf8(counters[i].Name);
  }
  return names;
}

}  // namespace melvar::core
