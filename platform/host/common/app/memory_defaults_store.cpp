/*
 * Keeps domains in memory: loading returns a copy, or nothing for an unknown domain, and saving
 * replaces the whole domain, counting successful saves.
 */
#include "platform/host/app/defaults_store.h"

namespace melvar::host {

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

}  // namespace melvar::host
