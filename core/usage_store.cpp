#include "core/usage_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "core/port.h"
#include "core/regular_file.h"
#include "core/usage_json.h"

namespace melvar::core {
namespace {

Error systemError(const char* operation, const std::string& path, int error) {
  return Error{std::string(operation) + " " + path + ": " + std::strerror(error)};
}

// Creates `directory` and every missing parent with 0700; existing ones are left alone.
Status makeDirectories(const std::string& directory) {
  if (directory.empty()) return std::nullopt;
  std::size_t position = 0;
  while (position != std::string::npos) {
    position = directory.find('/', position + 1);
    std::string part = directory.substr(0, position);
    if (part.empty() || part.back() == '/') continue;
    if (mkdir(part.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat info {};
    if (error == EEXIST && stat(part.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    if (error == EEXIST) error = ENOTDIR;
    return systemError("mkdir", part, error);
  }
  return std::nullopt;
}

Status writeAll(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    done += static_cast<std::size_t>(written);
  }
  return std::nullopt;
}

std::function<std::uint64_t()>& suffixSource() {
  static std::function<std::uint64_t()> source;
  return source;
}

// Opens a fresh ".usage-<n>" beside the usage file. O_EXCL also refuses a planted symlink.
Expected<int> createTemporary(const std::string& directory, std::string& name) {
  std::random_device entropy;
  std::mt19937 generator(entropy());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint64_t suffix = suffixSource() ? suffixSource()() : generator();
    name = directory + "/.usage-" + std::to_string(suffix);
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return systemError("open", name, errno);
  }
  return systemError("open", name, EEXIST);
}

bool isTemporaryName(const char* name) {
  constexpr std::string_view prefix = ".usage-";
  std::string_view text(name);
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
  text.remove_prefix(prefix.size());
  return text.size() <= 20 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A save killed between creating its temporary file and the rename leaves that file behind, and
// nothing else would ever remove it. Only our own regular files are taken, and only once they are
// old enough that no save of another running meter can still be writing them.
void removeStaleTemporaries(const std::string& directory) {
  DIR* folder = opendir(directory.c_str());
  if (folder == nullptr) return;
  const int fd = dirfd(folder);
  const std::time_t cutoff = std::time(nullptr) - 60;
  while (const dirent* entry = readdir(folder)) {
    if (!isTemporaryName(entry->d_name)) continue;
    struct stat info {};
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_mtime > cutoff) continue;
    unlinkat(fd, entry->d_name, 0);
  }
  closedir(folder);
}

}  // namespace

void setTemporarySuffixSource(std::function<std::uint64_t()> source) {
  suffixSource() = std::move(source);
}

void openStore() {
  Expected<std::string> directory = port::configDirectory();
  if (!directory) {
    problemText = std::string(kDirectoryProblem) + directory.error().text;
    usagePath.clear();
  } else {
    usagePath = directory.value() + "/Melvar/usage.json";
    if (Status failure = load(theTracker.usage, usagePath)) {
      problemText = std::string(kReadProblem) + failure->text;
      usagePath.clear();
    } else {
      removeStaleTemporaries(directory.value() + "/Melvar");
    }
  }
  lastSaved = theTracker.usage;
  lastSaveTime = now();
}

Status load(usage& record, const std::string& path) {
  FileContents contents = readRegularFile(path);
  if (contents.missing) return std::nullopt;
  if (contents.failure) return contents.failure;
  return decodeUsage(contents.text, record);
}

Status save(const usage& record, const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  if (slash != std::string::npos) {
    if (Status failure = makeDirectories(directory)) return failure;
  }
  std::string text = encodeUsage(record);
  std::string temporary;
  Expected<int> created = createTemporary(directory, temporary);
  if (!created) return created.error();
  int fd = created.value();

  Status failure = writeAll(fd, text, temporary);
  // Durability: without this a crash soon after the rename can leave an empty usage file,
  // which the next start refuses to read, and then all tallies are gone.
  if (!failure && fsync(fd) != 0) failure = systemError("sync", temporary, errno);
  if (failure) {
    close(fd);
  } else if (close(fd) != 0) {
    failure = systemError("close", temporary, errno);
  }
  if (!failure && rename(temporary.c_str(), path.c_str()) != 0) {
    failure = systemError("rename", temporary + " " + path, errno);
  }
  // After a successful rename the name is free again and may already be someone else's.
  if (failure) {
    unlink(temporary.c_str());
    return failure;
  }
  // The rename reaches the disk only with the folder: without this a crash can bring back the
  // previous tallies, or none.
  int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return std::nullopt;
}

void save() {
  save(now());
}

void save(const Instant& at) {
  if (usagePath.empty()) return;
  if (theTracker.usage == lastSaved) {
    lastSaveTime = at;
    return;
  }
  usage copy = theTracker.usage;
  if (Status failure = save(copy, usagePath)) {
    problemText = std::string(kSaveProblem) + failure->text;
  } else {
    problemText.clear();
    lastSaved = copy;
  }
  lastSaveTime = at;
}

}  // namespace melvar::core
