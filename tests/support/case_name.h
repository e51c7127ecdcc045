// Test names for the cases of a parameterised suite, made from the text that describes them.
#ifndef MELVAR_TESTS_SUPPORT_CASE_NAME_H
#define MELVAR_TESTS_SUPPORT_CASE_NAME_H

#include <cctype>
#include <string>
#include <string_view>

namespace melvar::testing {

// "answer of exactly 92 bytes" -> "AnswerOfExactly92Bytes": letters and digits only, each word
// capitalised, as GoogleTest wants its names.
inline std::string caseName(std::string_view what) {
  std::string name;
  bool wordStart = true;
  for (char c : what) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u)) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(u)) : c;
    wordStart = false;
  }
  return name.empty() ? "Case" : name;
}

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_CASE_NAME_H
