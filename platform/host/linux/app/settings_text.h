// The text of a settings file, as the defaults store accepts it.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_SETTINGS_TEXT_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_SETTINGS_TEXT_H

#include <optional>
#include <string_view>

#include "platform/host/app/defaults_store.h"

namespace melvar::host {

// Settings are flat: a few keys with plain values. Containers nested deeper than this (the
// top-level object counts as one) make the file damaged: a recursive copy or write of a deeply
// nested value would overflow the stack, at every start, until someone deleted the file.
inline constexpr int kMaxSettingsDepth = 8;

// The file's dictionary, or none when the text is damaged: not one JSON object (a NUL anywhere
// included), or nested deeper than kMaxSettingsDepth. The depth is checked before any value is
// built.
std::optional<Dictionary> readSettingsText(std::string_view text);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_SETTINGS_TEXT_H
