// The settings-file reader on arbitrary text. What it accepts is one JSON object no deeper than
// the limit, which the store can copy, write and read back unchanged; what it refuses is either
// not one object or nested past the limit. Either way nothing may overflow the stack.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/host/app/user_defaults.h"
#include "platform/host/linux/app/settings_text.h"
#include "platform/host/services.h"

namespace {

// The deepest nesting of brackets outside strings; a plain scan, independent of the reader.
int bracketDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

// Nothing here asks the host for a service; the defaults are made over their own store.
namespace melvar::host {
const Services& systemServices() {
  static const Services none;
  return none;
}
}  // namespace melvar::host

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<melvar::host::Dictionary> values = melvar::host::readSettingsText(text);
  // The JSON library ends its input at a NUL; JSON allows none, so such a text is refused whole.
  const bool json = text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
  if (!values) {
    if (json) {
      const nlohmann::json dom = nlohmann::json::parse(text);
      FUZZ_CHECK(!dom.is_object() || bracketDepth(text) > melvar::host::kMaxSettingsDepth);
    }
    return 0;
  }
  FUZZ_CHECK(json && values->is_object());
  FUZZ_CHECK(bracketDepth(text) <= melvar::host::kMaxSettingsDepth);

  // What the store writes reads back as the same dictionary.
  const std::string written = values->dump() + "\n";
  const std::optional<melvar::host::Dictionary> again = melvar::host::readSettingsText(written);
  FUZZ_CHECK(again && *again == *values);

  // The settings reads and the one-time copy into another domain, as the launch makes them.
  melvar::host::UserDefaults defaults("local.vostrel.app",
                                      std::make_unique<melvar::host::MemoryDefaultsStore>());
  defaults.setPersistentDomain(*values, "local.melvar.app");
  const melvar::host::Dictionary* earlier = defaults.persistentDomainForName("local.melvar.app");
  FUZZ_CHECK(earlier != nullptr && *earlier == *values);
  defaults.setPersistentDomain(*earlier, "local.vostrel.app");
  for (const auto& [key, value] : values->items()) {
    (void)value;
    (void)defaults.integerForKey(key);
    (void)defaults.boolForKey(key);
  }
  return 0;
}
