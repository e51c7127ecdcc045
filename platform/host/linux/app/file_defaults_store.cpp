#include "platform/host/linux/app/file_defaults_store.h"

#include <string>

#include "files/files.h"
#include "platform/host/linux/app/settings_text.h"

namespace melvar::host {
namespace {

// A domain name becomes a file name; anything that could leave the folder is refused.
bool safeDomainName(const std::string& domain) {
  if (domain.empty() || domain == "." || domain == "..") return false;
  for (char c : domain) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

}  // namespace

FileDefaultsStore::FileDefaultsStore(std::optional<std::string> directory)
    : directory_(std::move(directory)) {}

FileDefaultsStore FileDefaultsStore::inUserFolder() {
  FileDefaultsStore store(std::nullopt);
  store.followsUser_ = true;
  return store;
}

std::optional<std::string> FileDefaultsStore::folder() const {
  return followsUser_ ? files::configFolder() : directory_;
}

std::optional<std::string> FileDefaultsStore::pathFor(const std::string& domain) const {
  std::optional<std::string> directory = folder();
  if (!directory || !safeDomainName(domain)) return std::nullopt;
  return *directory + "/" + domain + ".json";
}

std::optional<Dictionary> FileDefaultsStore::load(const std::string& domain) {
  auto path = pathFor(domain);
  if (!path) return std::nullopt;
  const files::Contents contents = files::readRegularFile(*path);
  if (contents.missing()) return std::nullopt;
  // A file we may not read, one too large to be ours, or something else in its place is still
  // there: treat it like a damaged one.
  std::optional<Dictionary> values =
      contents.failure ? std::nullopt : readSettingsText(contents.text);
  if (!values) {
    protected_.insert(domain);
    return Dictionary::object();
  }
  return values;
}

bool FileDefaultsStore::save(const std::string& domain, const Dictionary& values) {
  auto path = pathFor(domain);
  if (!path || protected_.count(domain) != 0) return false;
  const std::string directory = *folder();
  if (files::makeFolders(directory)) return false;
  const files::Replacement how{0600, true, "." + domain + ".json-", {}};
  return !files::replaceFile(directory, domain + ".json", values.dump() + "\n", how);
}

}  // namespace melvar::host
