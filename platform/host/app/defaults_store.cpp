/*
 * Keeps each defaults domain as one JSON file in a folder, or as one map entry in memory. A load
 * turns the domain into a path, reads the file whole and parses it; a save writes a temporary file
 * beside the target and renames it over, so a reader finds the old text or the new one. A domain
 * whose file exists but cannot be read or parsed enters protected_, and save refuses it from then
 * on, which leaves that file's contents in place.
 */
#include "platform/host/app/defaults_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/host/app/regular_file.h"
#include "platform/host/app/settings_text.h"

namespace host {
namespace {

// A domain name becomes a file name; anything that could leave the folder is refused.
bool safeDomainName(const std::string& domain) {
  if (domain.empty() || domain == "." || domain == "..") return false;
  for (char c : domain) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

// Creates each level in turn: "/a/b" makes "/a", then "/a/b". EEXIST is also what a plain file of
// that name gives, so the closing stat confirms that the result is a folder.
bool makeDirectories(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial.push_back('/');
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    partial += '/';
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A write may take fewer bytes than asked, so the loop resumes at `done` until everything is out.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FileDefaultsStore::FileDefaultsStore(std::optional<std::string> directory)
    : directory_(std::move(directory)) {}

std::optional<std::string> FileDefaultsStore::userConfigDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config";
  return std::nullopt;
}

std::optional<std::string> FileDefaultsStore::pathFor(const std::string& domain) const {
  if (!directory_ || !safeDomainName(domain)) return std::nullopt;
  return *directory_ + "/" + domain + ".json";
}

std::optional<Dictionary> FileDefaultsStore::load(const std::string& domain) {
  auto path = pathFor(domain);
  if (!path) return std::nullopt;
  bool missing = false;
  std::optional<std::string> text = readRegularFile(*path, &missing);
  if (missing) return std::nullopt;
  // A file we may not read, or something else in its place, is still there: treat it like a
  // damaged one.
  std::optional<Dictionary> values = text ? readSettingsText(*text) : std::nullopt;
  if (!values) {
    protected_.insert(domain);
    // An empty object rather than none, since none would mean that the domain does not exist.
    return Dictionary::object();
  }
  return values;
}

bool FileDefaultsStore::save(const std::string& domain, const Dictionary& values) {
  auto path = pathFor(domain);
  if (!path || protected_.count(domain) != 0) return false;
  if (!makeDirectories(*directory_)) return false;
  // In the target's own folder, because rename cannot cross file systems.
  std::string temp = *directory_ + "/." + domain + ".json.XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // created 0600
  if (fd < 0) return false;
  const std::string data = values.dump() + "\n";
  // The data is synced before the rename; otherwise a crash could leave the final name on
  // incomplete contents.
  bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, data) && fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even after a failed
  // write.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(name.data(), path->c_str()) == 0;
  if (!ok) {
    unlink(name.data());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  int dir = open(directory_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a failure here does not change the answer.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

std::optional<Dictionary> MemoryDefaultsStore::load(const std::string& domain) {
  auto it = domains.find(domain);
  if (it == domains.end()) return std::nullopt;
  return it->second;
}

bool MemoryDefaultsStore::save(const std::string& domain, const Dictionary& values) {
  if (failSaves) return false;
  domains[domain] = values;
  ++saves;
  return true;
}

}  // namespace host
