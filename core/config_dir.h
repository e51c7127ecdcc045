// Where per-user settings and tallies live.
#ifndef MELVAR_CORE_CONFIG_DIR_H
#define MELVAR_CORE_CONFIG_DIR_H

#include <string>

#include "core/result.h"

namespace melvar {

// Linux: $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
// macOS: $HOME/Library/Application Support. Without a home: "$HOME is not defined".
Expected<std::string> configDirectory();

}  // namespace melvar

#endif  // MELVAR_CORE_CONFIG_DIR_H
