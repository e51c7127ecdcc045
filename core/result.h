// Errors in the core are plain texts: they end up in the menu's problem line or on stderr as is.
#ifndef MELVAR_CORE_RESULT_H
#define MELVAR_CORE_RESULT_H

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace melvar::core {

struct Error {
  std::string text;
};

// A value or the error that prevented it.
template <class T>
class Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}
  Expected(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Operations without a result report only their failure.
using Status = std::optional<Error>;

}  // namespace melvar::core

#endif  // MELVAR_CORE_RESULT_H
