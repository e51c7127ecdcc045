/*
 * Appends JSON strings and numbers to a caller's string, and measures or repairs UTF-8. The string
 * writer and validUtf8 walk their input the same way: ASCII bytes are handled on their own, other
 * bytes go through utf8SequenceLength, and a result of 0 there costs exactly one byte before the
 * walk resumes. No state is kept between calls, and the append functions only add to the end of
 * out, so a record can be built piece by piece.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>

namespace melvar::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// An ASCII byte gives 0 as well, so callers must tell it apart themselves. i must be below
// text.size(): the lead byte is read before any bounds check.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below: a sequence cut off by the end of the text is refused without
  // touching bytes past it.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    // Tested ahead of the zero length, which ASCII bytes have too; otherwise plain letters would
    // be replaced.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
    } else if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      // Skipping a single byte lets good text after a broken sequence survive: E2 82 41 gives two
      // replacements, then A.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they never appear raw.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

void appendJsonUnsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendJsonDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Negative zero compares equal as well and loses its sign here.
  if (value == 0) {
    out += '0';
    return;
  }
  // Shortest round-trip digits come from the scientific form; plain notation is built from
  // them so that large values read 123456789012345680000, not the binary value's exact digits.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so only the plus is stepped over: e+07 is read from
  // 07, e-07 from -07.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // At most 17 significant digits: a fixed buffer, appended piece by piece.
  char digitBuffer[32];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.' && count < sizeof digitBuffer) digitBuffer[count++] = c;
  }
  const std::string_view digits(digitBuffer, count);
  double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits.front();
    if (digits.size() > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    // The exponent is written anew without its leading zero: 1e-07 becomes 1e-7.
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return;
  }
  // The zeros after the point number one less than the negated exponent: 1.5e-04 has digits 15,
  // gets three zeros and becomes 0.00015.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  // Digits before the point: 1.5e+03 needs 4 and has 2, so two zeros follow, giving 1500; 1.25e+01
  // needs 2 of its 3, giving 12.5.
  std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out.append(digits);
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits.substr(0, whole));
    out += '.';
    out.append(digits.substr(whole));
  }
}

}  // namespace melvar::core
