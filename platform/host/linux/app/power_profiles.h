// Low Power Mode as the power-profiles service tells it: its ActiveProfile is "power-saver".
// The current name (org.freedesktop.UPower.PowerProfiles) is preferred to the older one
// (net.hadess.PowerProfiles), which the same daemon may own as well. Without an answer from
// either, the mode comes from the ACPI platform profile again.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_POWER_PROFILES_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_POWER_PROFILES_H

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "platform/host/linux/app/bus_name.h"
#include "platform/host/linux/app/power_profile.h"

namespace melvar::host {

class PowerProfiles {
 public:
  // `changed` hears the service's word each time it changes (none: no service answers).
  using Changed = std::function<void(std::optional<bool> lowPower)>;

  PowerProfiles(BusLink& systemBus, Changed changed);
  PowerProfiles(const PowerProfiles&) = delete;
  PowerProfiles& operator=(const PowerProfiles&) = delete;

  std::optional<bool> lowPower() const { return reported_; }

 private:
  struct Service {
    std::unique_ptr<BusName> name;
    const char* path;
    const char* interface;
    std::optional<bool> lowPower;
  };
  void watch(Service& service, BusLink& bus, const char* name);
  void ask(Service& service);
  void update();

  Changed changed_;
  std::array<Service, 2> services_;
  std::optional<bool> reported_;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_POWER_PROFILES_H
