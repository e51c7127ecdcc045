/*
 * Two bus services, watched alike through a BusName each, can say whether the power-saver profile
 * is active. Each one's answer is fetched when its owner appears, refreshed by its
 * PropertiesChanged signals and cleared when the owner goes. Every change ends in update(), which
 * merges both answers into one word and publishes it through setReportedLowPower(). The
 * subscriptions are made in the constructor, so it must run before the bus link starts.
 */
#include "platform/host/linux/app/power_profiles.h"

#include <cstring>

#include "platform/host/app/process_info.h"

namespace melvar::host {
namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kActiveProfile = "ActiveProfile";

// The profile held in a property value; none when it is not a string.
std::optional<bool> lowPowerOf(GVariant* value) {
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
  // Any other string is a definite "off", not none: "balanced" gives false.
  return std::strcmp(g_variant_get_string(value, nullptr), "power-saver") == 0;
}

}  // namespace

PowerProfiles::PowerProfiles(BusLink& systemBus)
    : services_{
          Service{nullptr, "/org/freedesktop/UPower/PowerProfiles",
                  "org.freedesktop.UPower.PowerProfiles", std::nullopt},
          Service{nullptr, "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles", std::nullopt}} {
  watch(services_[0], systemBus, "org.freedesktop.UPower.PowerProfiles");
  watch(services_[1], systemBus, "net.hadess.PowerProfiles");
}

PowerProfiles::~PowerProfiles() {
  setReportedLowPower(std::nullopt);
}

void PowerProfiles::watch(Service& service, BusLink& bus, const char* name) {
  // The callbacks keep this pointer, so the elements of services_ must stay where they are.
  Service* s = &service;
  service.name = std::make_unique<BusName>(bus, name,
                                           BusName::Handlers{[this, s] { ask(*s); },
                                                             [this, s] {
                                                               s->lowPower.reset();
                                                               update();
                                                             }});
  service.name->subscribe(
      service.path, kProperties, "PropertiesChanged", "(sa{sv}as)",
      [this, s](GVariant* parameters) {
        const gchar* interface = nullptr;
        GVariant* changed = nullptr;
        const gchar** invalidated = nullptr;
        // The strings are borrowed from `parameters`; `changed` is a new reference and
        // `invalidated` a new array of borrowed strings, hence g_free and not g_strfreev.
        g_variant_get(parameters, "(&s@a{sv}^a&s)", &interface, &changed, &invalidated);
        if (g_strcmp0(interface, s->interface) == 0) {
          if (GVariant* value = g_variant_lookup_value(changed, kActiveProfile, nullptr)) {
            // A profile of the wrong type is no word at all: the fallback decides.
            s->lowPower = lowPowerOf(value);
            g_variant_unref(value);
            update();
          } else if (invalidated != nullptr && g_strv_contains(invalidated, kActiveProfile)) {
            // An invalidated property comes without its value; the old word stands until the
            // reply.
            ask(*s);
          }
        }
        g_variant_unref(changed);
        g_free(invalidated);
      },
      service.interface);
}

void PowerProfiles::ask(Service& service) {
  Service* s = &service;
  s->name->call(s->path, kProperties, "Get", g_variant_new("(ss)", s->interface, kActiveProfile),
                "(v)", [this, s](GVariant* reply, GUnixFDList*) {
                  // A failed call leaves no word, rather than a stale one.
                  s->lowPower.reset();
                  if (reply != nullptr) {
                    GVariant* value = nullptr;
                    g_variant_get(reply, "(v)", &value);
                    s->lowPower = lowPowerOf(value);
                    g_variant_unref(value);
                  }
                  update();
                });
}

void PowerProfiles::update() {
  // The first service wins whenever it has a word, even "off": false and true give false, none and
  // true give true.
  std::optional<bool> word = services_[0].lowPower ? services_[0].lowPower : services_[1].lowPower;
  if (word == reported_) return;
  reported_ = word;
  // Stored before the check, so that a reader it triggers finds the new word.
  setReportedLowPower(word);
  // At once, not at the next look at the platform profile.
  ProcessInfo::shared().checkPowerState();
}

}  // namespace melvar::host
