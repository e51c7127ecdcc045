#include "core/config_dir.h"

#include <cstdlib>

namespace melvar {

Expected<std::string> configDirectory() {
  const char* home = std::getenv("HOME");
#ifdef __APPLE__
  if (home == nullptr || *home == '\0') return Error{"$HOME is not defined"};
  return std::string(home) + "/Library/Application Support";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value would make the location depend on the working directory: ignore it.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  if (home == nullptr || *home == '\0') return Error{"$HOME is not defined"};
  return std::string(home) + "/.config";
#endif
}

}  // namespace melvar
