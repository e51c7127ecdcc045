/*
 * Carries the traffic tallies between runs: openStore must come first, as it sets the path, loads
 * the record and takes it as the baseline for later saves. Each save compares the live record with
 * that baseline and writes only a changed one, through a temporary file renamed over the target.
 * An empty path is the switch that turns saving off, and failures end up as text in problemText.
 */
#include "core/usage_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "core/port.h"
#include "core/usage_json.h"
#include "files/files.h"

namespace melvar::core {
namespace {

std::function<std::uint64_t()>& suffixSource() {
  static std::function<std::uint64_t()> source;
  return source;
}

bool isTemporaryName(const char* name) {
  constexpr std::string_view prefix = ".usage-";
  std::string_view text(name);
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
  text.remove_prefix(prefix.size());
  // The largest 64-bit suffix, 18446744073709551615, has 20 digits, so a longer run of digits is
  // not a name made here.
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
    // A symbolic link is examined itself, not its target, so it fails the regular-file test below
    // and stays.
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
    // A value of the wrong type fails the load after the other keys were applied, so the tallies
    // may be partly filled while saving is off.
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
  files::Contents contents = files::readRegularFile(path);
  if (contents.missing()) return std::nullopt;
  if (contents.failure) return Error{contents.failure->text()};
  return decodeUsage(contents.text, record);
}

Status save(const usage& record, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  if (slash != std::string::npos) {
    if (std::optional<files::Failure> failure = files::makeFolders(directory)) {
      return Error{failure->text()};
    }
  }
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The prefix must match the one in isTemporaryName, or leftovers are never cleaned up. An empty
  // suffix source makes replaceFile use its own generator.
  const files::Replacement how{0600, false, ".usage-", suffixSource()};
  if (std::optional<files::Failure> failure =
          files::replaceFile(directory, name, encodeUsage(record), how)) {
    return Error{failure->text()};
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
    // Only success moves the baseline; after a failure the record still differs from it, so the
    // next call tries again.
    problemText.clear();
    lastSaved = copy;
  }
  lastSaveTime = at;
}

}  // namespace melvar::core
