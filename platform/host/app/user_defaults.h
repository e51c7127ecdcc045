// User defaults: the application's own persistent domain, read and written by key, plus access
// to other persistent domains by name. Reads coerce stored values the way the platform does;
// a value that cannot stand for the type asked for reads as that type's default.
#ifndef MELVAR_PLATFORM_HOST_APP_USER_DEFAULTS_H
#define MELVAR_PLATFORM_HOST_APP_USER_DEFAULTS_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/host/app/defaults_store.h"
#include "platform/host/app/run_loop.h"

namespace melvar::host {

class UserDefaults {
 public:
  UserDefaults(std::string domain, std::unique_ptr<DefaultsStore> store);
  // Over a store that outlives it.
  UserDefaults(std::string domain, DefaultsStore& store);
  // Writes what it still holds.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The application's defaults, whose own domain is `domain`, over the services' store. One
  // object for the process, made again when the domain or the services in use change.
  static UserDefaults& standard(const std::string& domain);

  const std::string& domain() const { return domain_; }

  // The stored domain itself, not a copy; null when it does not exist. Valid until the domain is
  // next changed.
  const Dictionary* persistentDomainForName(const std::string& name);
  void setPersistentDomain(const Dictionary& values, const std::string& name);

  // Null when absent.
  const Dictionary* objectForKey(const std::string& key);
  long long integerForKey(const std::string& key);
  bool boolForKey(const std::string& key);
  void setInteger(long long value, const std::string& key);
  void setBool(bool value, const std::string& key);
  void setObject(Dictionary value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  // A change reaches the store once the settings have stayed unchanged for the store's write
  // delay (on the main run loop), or here: writes every change held back, now.
  void synchronize();
  // The standard defaults' synchronize, when they exist: the application's end calls it, so that
  // a change made just before a quit is not lost.
  static void synchronizeStandard();

  // The platform's coercions, for one stored value.
  static long long integerValue(const Dictionary& value);
  static bool boolValue(const Dictionary& value);

 private:
  std::optional<Dictionary>& cached(const std::string& name);
  void store(const std::string& name);
  void writeLater(double seconds);

  std::string domain_;
  std::unique_ptr<DefaultsStore> owned_;
  DefaultsStore* store_;
  std::uint64_t generation_ = 0;
  std::map<std::string, std::optional<Dictionary>> cache_;
  std::set<std::string> held_;  // changed domains not written yet
  std::shared_ptr<Timer> writeTimer_;
  double lastChange_ = 0;  // on the main run loop's clock
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_USER_DEFAULTS_H
