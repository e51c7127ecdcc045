// The user defaults' persistent domains on Linux: one JSON file per domain.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_FILE_DEFAULTS_STORE_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_FILE_DEFAULTS_STORE_H

#include <optional>
#include <set>
#include <string>

#include "platform/host/app/defaults_store.h"

namespace melvar::host {

// One file "<directory>/<domain>.json" per domain, replaced atomically, readable by its owner
// only. A file that is not a JSON object reads as an empty domain and is never replaced, so a
// damaged or hand-edited file is not lost to the next write.
class FileDefaultsStore : public DefaultsStore {
 public:
  // No directory: nothing exists and nothing can be stored.
  explicit FileDefaultsStore(std::optional<std::string> directory);
  // The user's configuration folder, looked up at every use.
  static FileDefaultsStore inUserFolder();

  std::optional<Dictionary> load(const std::string& domain) override;
  bool save(const std::string& domain, const Dictionary& values) override;
  // Every save is a synced replace: a burst of clicks through the menu is written once.
  double writeDelay() const override { return 1.0; }

  std::optional<std::string> pathFor(const std::string& domain) const;

 private:
  std::optional<std::string> folder() const;

  std::optional<std::string> directory_;
  bool followsUser_ = false;
  std::set<std::string> protected_;  // domains whose file must not be replaced
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_FILE_DEFAULTS_STORE_H
