// Shared bits of the reliability tests: the long-run switch and a scratch home directory.
#ifndef MELVAR_TESTS_RELIABILITY_RELIABILITY_ENV_H
#define MELVAR_TESTS_RELIABILITY_RELIABILITY_ENV_H

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace melvar::core::reliability {

// MELVAR_LONG=1 asks for the full-length runs.
inline bool longRuns() {
  const char* value = getenv("MELVAR_LONG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The ".usage-*" names in `directory`, other than those in `ignore`.
inline std::vector<std::string> temporaries(const std::string& directory,
                                            const std::vector<std::string>& ignore = {}) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".usage-")) continue;
    bool ignored = false;
    for (const std::string& other : ignore) ignored = ignored || other == name;
    if (!ignored) found.push_back(name);
  }
  return found;
}

}  // namespace melvar::core::reliability

#endif  // MELVAR_TESTS_RELIABILITY_RELIABILITY_ENV_H
