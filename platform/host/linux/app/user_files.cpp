/*
 * Finds the configuration folder and reads, creates and replaces what lies in it through plain
 * system calls. Reading and writing resume after an interrupted call, and failures come back as an
 * empty optional or an errno value. Replacing needs its folder to exist already, which is what
 * makeFolders provides.
 */
#include "platform/host/linux/app/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace melvar::host {
namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as failure; otherwise the loop could spin for ever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> userConfigFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::string(home) + "/.config";
}

std::optional<std::string> readRegularFile(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT || errno == ENOTDIR;
    return std::nullopt;
  }
  struct stat info {};
  std::optional<std::string> text;
  // Only a regular file gets a text to fill. For anything else the loop below is skipped and the
  // descriptor is still closed.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) text.emplace();
  // O_NONBLOCK means nothing to a regular file: these are ordinary reads.
  char buffer[4096];
  while (text) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // An error midway drops what was read so far, so a caller never takes a partial text for the
    // whole.
    if (got < 0) text.reset();
    if (got <= 0) break;
    text->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

int makeFolders(const std::string& path, std::string* failed) {
  // The search starts at 1 to pass over the root: "/a/b" gives "/a", then "/a/b". With "/a//b" the
  // part "/a/" ends in a slash and is skipped.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0700) != 0 &&
        errno != EEXIST) {
      if (failed != nullptr) *failed = part;
      return errno;
    }
    if (slash == std::string::npos) break;
  }
  // EEXIST was accepted above even for a plain file, so the final path is checked here. stat
  // follows links, so a link to a folder passes.
  struct stat st {};
  bool found = ::stat(path.c_str(), &st) == 0;
  if (!found || !S_ISDIR(st.st_mode)) {
    int code = found ? ENOTDIR : errno;
    if (failed != nullptr) *failed = path;
    return code;
  }
  return 0;
}

int replaceFile(const std::string& folder, const std::string& name, std::string_view data,
                mode_t mode) {
  // Hidden and with a suffix of its own: nothing that lists the folder takes it for the target.
  std::string temporary = folder + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int code = 0;
  errno = 0;
  // The mode and the data are settled before the rename, so the target's name never leads to a
  // half-written file.
  if (::fchmod(fd, mode) != 0 || !writeAll(fd, data) || ::fsync(fd) != 0) {
    code = errno != 0 ? errno : EIO;  // a write of nothing sets no errno
  }
  // An earlier error is kept, as it tells more than a later one from close.
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temporary.c_str(), (folder + "/" + name).c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temporary.c_str());
    return code;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace melvar::host
