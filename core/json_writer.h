// The JSON we write ourselves: the usage file and the diagnostics lines. Escaping and number
// forms are fixed so that the files read the same whatever produced them.
#ifndef MELVAR_CORE_JSON_WRITER_H
#define MELVAR_CORE_JSON_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>

namespace melvar::core {

// A quoted JSON string; <, >, &, U+2028/9 escaped, each invalid UTF-8 byte as \ufffd.
void appendJsonString(std::string& out, std::string_view text);
// Plain decimal digits.
void appendJsonUnsigned(std::string& out, std::uint64_t value);
// The shortest text that reads back as `value`; exponent form below 1e-6 and from 1e21 up.
// NaN and the infinities have no JSON form and are written as null.
void appendJsonDouble(std::string& out, double value);

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the byte there starts none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);
// `text` as valid UTF-8: each byte that is not part of a well-formed sequence becomes U+FFFD.
// Names the kernel hands over (interfaces) may hold any byte; every text we show must not.
std::string validUtf8(std::string_view text);

}  // namespace melvar::core

#endif  // MELVAR_CORE_JSON_WRITER_H
