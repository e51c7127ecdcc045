/*
 * Reads and writes whole files in binary mode, so bytes pass unchanged, and ties a temporary
 * folder's life to an object.
 */
#include "tests/support/files.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace melvar::testing {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TempFolder::TempFolder(const std::string& tag) {
  std::string pattern = "/tmp/" + tag + "-" + std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = name.data();
}

TempFolder::~TempFolder() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace melvar::testing
