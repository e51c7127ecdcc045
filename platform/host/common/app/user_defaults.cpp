/*
 * Serves typed settings from named domains: a domain is loaded from the backing store on first
 * use, and reads are then answered from the cached copy. Changes edit that copy and go through
 * store(), which saves at once or holds the domain's name until a timer sees a quiet spell.
 * synchronize() writes what is held, and the destructor calls it. The shared instance is rebuilt
 * when its domain or the services generation changes.
 */
#include "platform/host/app/user_defaults.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/host/services.h"

namespace melvar::host {
namespace {

// Leading blanks, an optional sign, then digits; anything after them is ignored.
long long integerFromText(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // from_chars accepts a minus sign but rejects a plus, so the plus is stepped over here.
  if (i < text.size() && text[i] == '+') ++i;
  long long value = 0;
  auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  (void)end;
  // No digits, or a number outside the long long range, gives 0; " 42px" gives 42.
  return error == std::errc() ? value : 0;
}

// Decides on the first character after blanks, one sign and leading zeros: "007" is true through
// its 7, "-0" runs out and is false.
bool boolFromText(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

// A null store is replaced by a MemoryDefaultsStore. store_ is read from owned_, so the class has
// to declare owned_ first.
UserDefaults::UserDefaults(std::string domain, std::unique_ptr<DefaultsStore> store)
    : domain_(std::move(domain)),
      owned_(store ? std::move(store) : std::make_unique<MemoryDefaultsStore>()),
      store_(owned_.get()) {}

// Borrows the store, which must outlive this object because the destructor may still write to it.
UserDefaults::UserDefaults(std::string domain, DefaultsStore& store)
    : domain_(std::move(domain)), store_(&store) {}

UserDefaults::~UserDefaults() {
  synchronize();
}

namespace {

std::unique_ptr<UserDefaults>& standardSlot() {
  static std::unique_ptr<UserDefaults> slot;
  return slot;
}

}  // namespace

void UserDefaults::synchronizeStandard() {
  if (standardSlot()) standardSlot()->synchronize();
}

// A change of domain or generation destroys the earlier instance, so a reference obtained before
// must not be used afterwards.
UserDefaults& UserDefaults::standard(const std::string& domain) {
  std::unique_ptr<UserDefaults>& slot = standardSlot();
  const std::uint64_t generation = servicesGeneration();
  if (!slot || slot->domain_ != domain || slot->generation_ != generation) {
    slot = std::make_unique<UserDefaults>(domain, *services().defaultsStore);
    slot->generation_ = generation;
  }
  return *slot;
}

std::optional<Dictionary>& UserDefaults::cached(const std::string& name) {
  auto it = cache_.find(name);
  // An empty result is cached too, so an absent domain is not loaded again on each lookup.
  if (it == cache_.end()) it = cache_.emplace(name, store_->load(name)).first;
  return it->second;
}

void UserDefaults::store(const std::string& name) {
  // A failed write keeps the value for this session; the store has lost nothing it held.
  auto& values = cached(name);
  if (!values) return;
  const double delay = store_->writeDelay();
  if (delay <= 0) {
    store_->save(name, *values);
    return;
  }
  // A burst of changes (a person clicking through a submenu, a script doing it thousands of
  // times) becomes one write once it is over.
  held_.insert(name);
  lastChange_ = RunLoop::main().now();
  // A running timer is left alone, as its callback measures the quiet time from lastChange_. With
  // a delay of 2 s and changes at 0 and 1.5, it fires at 2, finds 0.5 s of quiet and waits 1.5 s
  // more.
  if (!writeTimer_) writeLater(delay);
}

void UserDefaults::writeLater(double seconds) {
  writeTimer_ = Timer::make(
      seconds,
      [this](Timer&) {
        writeTimer_.reset();
        const double quiet = RunLoop::main().now() - lastChange_;
        const double delay = store_->writeDelay();
        if (quiet < delay) {
          writeLater(delay - quiet);
        } else {
          synchronize();
        }
      },
      /*repeats=*/false);
  RunLoop::main().addTimer(writeTimer_, RunLoopMode::Common);
}

void UserDefaults::synchronize() {
  if (writeTimer_) {
    writeTimer_->invalidate();
    writeTimer_.reset();
  }
  for (const std::string& name : held_) {
    if (const auto& values = cached(name)) store_->save(name, *values);
  }
  held_.clear();
}

const Dictionary* UserDefaults::persistentDomainForName(const std::string& name) {
  const auto& values = cached(name);
  return values ? &*values : nullptr;
}

void UserDefaults::setPersistentDomain(const Dictionary& values, const std::string& name) {
  // Replaces the whole domain without merging; anything but an object becomes an empty one.
  cached(name) = values.is_object() ? values : Dictionary::object();
  store(name);
}

// The pointer leads into the cache and must not outlive the key's entry. A stored null still gives
// a pointer; a missing domain or key gives nullptr.
const Dictionary* UserDefaults::objectForKey(const std::string& key) {
  auto& values = cached(domain_);
  if (!values) return nullptr;
  auto it = values->find(key);
  return it == values->end() ? nullptr : &*it;
}

long long UserDefaults::integerValue(const Dictionary& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    auto v = value.get<unsigned long long>();
    return v <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? static_cast<long long>(v)
               : 0;
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // 2^63 is the first double that does not fit.
    if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return 0;
    // Truncates towards zero: -2.9 gives -2. The range check must come first, since converting NaN
    // or an oversized double is undefined.
    return static_cast<long long>(v);
  }
  if (value.is_string()) return integerFromText(value.get<std::string>());
  return 0;
}

bool UserDefaults::boolValue(const Dictionary& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    return std::isfinite(v) && v != 0;
  }
  // The second test is for unsigned values above the long long range: 2^63 becomes 0 in
  // integerValue() but is still true here.
  if (value.is_number()) return integerValue(value) != 0 || value.get<double>() != 0;
  if (value.is_string()) return boolFromText(value.get<std::string>());
  return false;
}

long long UserDefaults::integerForKey(const std::string& key) {
  const Dictionary* value = objectForKey(key);
  return value != nullptr ? integerValue(*value) : 0;
}

bool UserDefaults::boolForKey(const std::string& key) {
  const Dictionary* value = objectForKey(key);
  return value != nullptr && boolValue(*value);
}

void UserDefaults::setObject(Dictionary value, const std::string& key) {
  auto& values = cached(domain_);
  if (!values) values = Dictionary::object();
  (*values)[key] = std::move(value);
  store(domain_);
}

void UserDefaults::setInteger(long long value, const std::string& key) {
  setObject(Dictionary(value), key);
}

void UserDefaults::setBool(bool value, const std::string& key) {
  setObject(Dictionary(value), key);
}

void UserDefaults::removeObjectForKey(const std::string& key) {
  auto& values = cached(domain_);
  // Removing an absent key schedules no write.
  if (!values || !values->contains(key)) return;
  values->erase(key);
  store(domain_);
}

}  // namespace melvar::host
