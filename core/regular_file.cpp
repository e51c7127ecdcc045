/*
 * Reads a file whole through one descriptor. The type is checked on the descriptor already open,
 * not on the path, so what was checked is what gets read even if the name is replaced meanwhile. A
 * failed check fills contents.failure, which keeps the read loop from starting, and every path
 * after a successful open meets at the one close.
 */
#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace melvar::core {
namespace {

Error failed(const char* operation, const std::string& path, const char* why) {
  return Error{std::string(operation) + " " + path + ": " + why};
}

}  // namespace

FileContents readRegularFile(const std::string& path) {
  FileContents contents;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    contents.missing = errno == ENOENT;
    contents.failure = failed("open", path, std::strerror(errno));
    return contents;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    contents.failure = failed("stat", path, std::strerror(errno));
  } else if (S_ISDIR(info.st_mode)) {
    contents.failure = failed("read", path, std::strerror(EISDIR));
  } else if (!S_ISREG(info.st_mode)) {
    contents.failure = failed("read", path, "not a regular file");
  }
  // O_NONBLOCK means nothing to a regular file, so the reads below are ordinary ones.
  char buffer[4096];
  while (!contents.failure) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      contents.failure = failed("read", path, std::strerror(errno));
    } else if (got == 0) {
      break;
    } else {
      contents.text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  // A read that fails midway leaves no partial text behind.
  if (contents.failure) contents.text.clear();
  return contents;
}

}  // namespace melvar::core
