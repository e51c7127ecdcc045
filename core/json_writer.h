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

}  // namespace melvar::core

#endif  // MELVAR_CORE_JSON_WRITER_H
