// Files for tests: whole-file reads and writes, and a temporary folder removed afterwards.
#ifndef MELVAR_TESTS_SUPPORT_FILES_H
#define MELVAR_TESTS_SUPPORT_FILES_H

#include <filesystem>
#include <string>

namespace melvar::testing {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file's content.
void writeFile(const std::filesystem::path& path, const std::string& text);

// A fresh folder under /tmp named after `tag` and this process, removed with everything in it
// when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag = "vostrel-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_FILES_H
