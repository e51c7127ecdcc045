/*
 * Opens without waiting, checks the type on the open descriptor, then reads to the end.
 */
#include "platform/host/app/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace host {

std::optional<std::string> readRegularFile(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT || errno == ENOTDIR;
    return std::nullopt;
  }
  struct stat info {};
  std::optional<std::string> text;
  // An engaged but empty text marks a regular file, so an empty file gives "" and not none.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) text.emplace();
  // O_NONBLOCK means nothing to a regular file: these are ordinary reads.
  char buffer[4096];
  while (text) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read error discards what was gathered, so partial text is never returned.
    if (got < 0) text.reset();
    if (got <= 0) break;
    text->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace host
