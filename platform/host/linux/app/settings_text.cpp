#include "platform/host/linux/app/settings_text.h"

#include <string>

namespace melvar::host {
namespace {

// Walks the text without building anything and stops at the first container too deep.
class DepthCheck final : public nlohmann::json_sax<Dictionary> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  bool enter() { return ++depth_ <= kMaxSettingsDepth; }
  bool leave() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

}  // namespace

std::optional<Dictionary> readSettingsText(std::string_view text) {
  // The reader takes a NUL for the end of the text, and would accept whatever follows it unseen;
  // JSON allows one nowhere.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  DepthCheck check;
  if (!Dictionary::sax_parse(text, &check)) return std::nullopt;
  Dictionary values = Dictionary::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!values.is_object()) return std::nullopt;
  return values;
}

}  // namespace melvar::host
