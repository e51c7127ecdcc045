#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace melvar::files {
namespace {

Failure failed(const char* operation, std::string path, int code, std::string reason = {}) {
  return Failure{operation, std::move(path), code, std::move(reason)};
}

std::string tooLarge(std::size_t limit) {
  return "larger than " + std::to_string(limit) + " bytes";
}

// errno, or EIO for a write that took nothing and said nothing.
bool writeAll(int fd, std::string_view data, int& code) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      code = written < 0 ? errno : EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<std::string> homeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::string(home);
}

std::optional<std::string> userFolder(const char* variable, const char* underHome) {
  const char* value = std::getenv(variable);
  // A relative value would make the location depend on the working directory: ignore it.
  if (value != nullptr && value[0] == '/') return std::string(value);
  std::optional<std::string> home = homeFolder();
  if (!home) return std::nullopt;
  return *home + "/" + underHome;
}

std::optional<std::string> configFolder() {
  return userFolder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::string> cacheFolder() {
  return userFolder("XDG_CACHE_HOME", ".cache");
}

std::string Failure::text() const {
  return operation + " " + path + ": " + (reason.empty() ? std::strerror(code) : reason);
}

bool Contents::missing() const {
  return failure && failure->operation == "open" && failure->code == ENOENT;
}

Contents readRegularFile(const std::string& path, std::size_t limit) {
  Contents contents;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    contents.failure = failed("open", path, errno);
    return contents;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    contents.failure = failed("stat", path, errno);
  } else if (S_ISDIR(info.st_mode)) {
    contents.failure = failed("read", path, EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    contents.failure = failed("read", path, EINVAL, "not a regular file");
  } else if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    contents.failure = failed("read", path, EFBIG, tooLarge(limit));
  }
  // O_NONBLOCK means nothing to a regular file, so the reads below are ordinary ones. They stop
  // past the limit as well, for a file that grows while it is read.
  char buffer[4096];
  while (!contents.failure) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      contents.failure = failed("read", path, errno);
    } else if (got == 0) {
      break;
    } else if (contents.text.size() + static_cast<std::size_t>(got) > limit) {
      contents.failure = failed("read", path, EFBIG, tooLarge(limit));
    } else {
      contents.text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (contents.failure) contents.text.clear();
  return contents;
}

std::optional<Failure> makeFolders(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) != 0) {
      int code = errno;
      struct stat info {};
      if (code != EEXIST || ::stat(part.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return failed("mkdir", part, code == EEXIST ? ENOTDIR : code);
      }
    }
    if (slash == std::string::npos) return std::nullopt;
  }
}

std::optional<Failure> replaceFile(const std::string& folder, const std::string& name,
                                   std::string_view data, const Replacement& how) {
  std::random_device entropy;
  std::mt19937 generator(entropy());
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    const std::uint64_t suffix = how.random ? how.random() : generator();
    temporary = folder + "/" + how.temporaryPrefix + std::to_string(suffix);
    fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, how.mode);
    if (fd < 0 && errno != EEXIST) return failed("open", temporary, errno);
  }
  if (fd < 0) return failed("open", temporary, EEXIST);

  // From here on, every way out but success removes the temporary.
  std::optional<Failure> failure;
  int code = 0;
  if (how.exactMode && ::fchmod(fd, how.mode) != 0) {
    failure = failed("chmod", temporary, errno);
  } else if (!writeAll(fd, data, code)) {
    failure = failed("write", temporary, code);
  } else if (::fsync(fd) != 0) {
    // Without this a crash soon after the rename can leave an empty file in the target's place.
    failure = failed("sync", temporary, errno);
  }
  if (failure) {
    ::close(fd);
  } else if (::close(fd) != 0) {
    failure = failed("close", temporary, errno);
  }
  const std::string target = folder + "/" + name;
  if (!failure && ::rename(temporary.c_str(), target.c_str()) != 0) {
    failure = failed("rename", temporary + " " + target, errno);
  }
  // After a successful rename the name is free again and may already be someone else's.
  if (failure) {
    ::unlink(temporary.c_str());
    return failure;
  }
  // The rename reaches the disk only with the folder: without this a crash can bring back the
  // previous text, or none.
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return std::nullopt;
}

}  // namespace melvar::files
