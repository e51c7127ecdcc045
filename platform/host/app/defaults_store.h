// Where the user defaults keep their persistent domains: one JSON object per domain.
#ifndef MELVAR_PLATFORM_HOST_APP_DEFAULTS_STORE_H
#define MELVAR_PLATFORM_HOST_APP_DEFAULTS_STORE_H

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace melvar::host {

using Dictionary = nlohmann::json;  // always an object

class DefaultsStore {
 public:
  virtual ~DefaultsStore() = default;
  // The domain's dictionary; none when the domain does not exist.
  virtual std::optional<Dictionary> load(const std::string& domain) = 0;
  // False when the domain could not be stored; nothing stored is lost then.
  virtual bool save(const std::string& domain, const Dictionary& values) = 0;
  // Seconds the settings must stay unchanged before the defaults write them: a store whose save
  // costs (a synced file) gets one write per burst of changes. 0: every change is saved at once.
  virtual double writeDelay() const { return 0; }
};

// Keeps the domains in memory only: what a host without persistent settings answers with, and
// what tests script.
class MemoryDefaultsStore : public DefaultsStore {
 public:
  std::optional<Dictionary> load(const std::string& domain) override;
  bool save(const std::string& domain, const Dictionary& values) override;

  double writeDelay() const override { return delay; }

  std::map<std::string, Dictionary> domains;
  int saves = 0;
  bool failSaves = false;
  double delay = 0;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_DEFAULTS_STORE_H
