// Where the user defaults keep their persistent domains: one JSON object per domain.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

namespace host {

using Dictionary = nlohmann::json;  // always an object

class DefaultsStore {
 public:
  virtual ~DefaultsStore() = default;
  // The domain's dictionary; none when the domain does not exist.
  virtual std::optional<Dictionary> load(const std::string& domain) = 0;
  // False when the domain could not be stored; nothing stored is lost then.
  virtual bool save(const std::string& domain, const Dictionary& values) = 0;
};

// One file "<directory>/<domain>.json" per domain, replaced atomically, readable by its owner
// only. A file that is not a JSON object reads as an empty domain and is never replaced, so a
// damaged or hand-edited file is not lost to the next write.
class FileDefaultsStore : public DefaultsStore {
 public:
  // No directory: nothing exists and nothing can be stored.
  explicit FileDefaultsStore(std::optional<std::string> directory);

  std::optional<Dictionary> load(const std::string& domain) override;
  bool save(const std::string& domain, const Dictionary& values) override;

  std::optional<std::string> pathFor(const std::string& domain) const;

  // $XDG_CONFIG_HOME when set and absolute, else $HOME/.config; none without a home.
  static std::optional<std::string> userConfigDirectory();

 private:
  std::optional<std::string> directory_;
  std::set<std::string> protected_;  // domains whose file must not be replaced
};

class MemoryDefaultsStore : public DefaultsStore {
 public:
  std::optional<Dictionary> load(const std::string& domain) override;
  bool save(const std::string& domain, const Dictionary& values) override;

  std::map<std::string, Dictionary> domains;
  int saves = 0;
  bool failSaves = false;
};

}  // namespace host
