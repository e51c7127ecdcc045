// Low Power Mode as the power-profiles service tells it: its ActiveProfile is "power-saver".
// The current name (org.freedesktop.UPower.PowerProfiles) is preferred to the older one
// (net.hadess.PowerProfiles), which the same daemon may own as well. Without an answer from
// either, the mode comes from the ACPI platform profile again. The listener hands its word to
// the host's answer (low_power_mode.h) and has the process look at the mode at once.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_POWER_PROFILES_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_POWER_PROFILES_H

#include <array>
#include <memory>
#include <optional>

#include "platform/host/linux/app/bus_name.h"
#include "platform/host/linux/app/low_power_mode.h"

namespace melvar::host {

class PowerProfiles {
 public:
  explicit PowerProfiles(BusLink& systemBus);
  // The word goes with the listener: the platform profile answers again.
  ~PowerProfiles();
  PowerProfiles(const PowerProfiles&) = delete;
  PowerProfiles& operator=(const PowerProfiles&) = delete;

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

  std::array<Service, 2> services_;
  std::optional<bool> reported_;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_POWER_PROFILES_H
