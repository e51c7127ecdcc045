// What the system and the session buses tell about sleep, the screens and the power mode,
// turned into the host's notifications on the main thread: logind's PrepareForSleep, the screen
// saver's ActiveChanged, the power-profiles service's ActiveProfile. Nothing else from a bus is
// acted on. A bus that is absent or goes away leaves the fallbacks in charge: the sleep seen
// afterwards in the clocks, no display sleep, the ACPI platform profile.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_BUS_SIGNALS_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_BUS_SIGNALS_H

#include <memory>

namespace melvar::host {
class NotificationCenter;
class SleepWatch;
}  // namespace melvar::host

namespace melvar::host {

class BusSignals {
 public:
  // Sleep and the screens are posted on `workspace`, the power-state notification by the
  // process information. GLib's default context joins the main loop; it must be called on the
  // main thread.
  BusSignals(SleepWatch& sleepWatch, NotificationCenter& workspace);
  ~BusSignals();
  BusSignals(const BusSignals&) = delete;
  BusSignals& operator=(const BusSignals&) = delete;

  // Holds a delay lock on sleep now.
  bool holdsSleepLock() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Main thread, once, before the main loop first runs: for the life of the process, posting on
// the workspace's centre.
void startBusSignals(SleepWatch& sleepWatch);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_BUS_SIGNALS_H
