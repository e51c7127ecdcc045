// What the platform code takes from the operating system, gathered in one place. Each host
// fills in the whole set once (systemServices); the platform code reaches every service through
// services(), and a test replaces any of them by installing a changed copy (ServicesOverride).
#ifndef MELVAR_PLATFORM_HOST_SERVICES_H
#define MELVAR_PLATFORM_HOST_SERVICES_H

#include <cstdint>
#include <functional>

namespace melvar::host {

class AttributedString;
class DefaultsStore;
class InterfaceList;
class LoginService;
class RoutingSocket;
class StatsRuntime;

struct Services {
  // The interface list with byte counters (the counter snapshot).
  InterfaceList* interfaceList = nullptr;
  // The routing socket's route query (the default-route lookup).
  RoutingSocket* routingSocket = nullptr;
  // The socket statistics service (the socket statistics collector).
  StatsRuntime* statsRuntime = nullptr;
  // Launch at login of the application itself.
  LoginService* loginService = nullptr;
  // Where the user defaults keep their persistent domains.
  DefaultsStore* defaultsStore = nullptr;
  // Seconds since some fixed moment, standing still while the system sleeps: the system uptime
  // the graph stamps its samples with, and the clock of the main run loop's timers.
  std::function<double()> uptime;
  // Whether the system runs in Low Power Mode now.
  std::function<bool()> lowPowerMode;
  // The width in points that a text takes when laid out (the status title, the status item);
  // empty: as AttributedString::size lays it out.
  std::function<double(const AttributedString&)> textWidth;
  // Ends the process with `status` once the application has decided to terminate.
  std::function<void(int status)> exitProcess;
};

// The host's own services, real on this system. Each host defines it.
const Services& systemServices();

// The services in use: the host's own unless a test has installed others.
const Services& services();
// Counts installations, so that objects built over the services in use can tell that they are
// stale.
std::uint64_t servicesGeneration();

// Puts `replacement` in place for its lifetime and then restores what was in place before.
// Installed from the main thread while no other thread uses the services.
class ServicesOverride {
 public:
  explicit ServicesOverride(Services replacement);
  ~ServicesOverride();
  ServicesOverride(const ServicesOverride&) = delete;
  ServicesOverride& operator=(const ServicesOverride&) = delete;

 private:
  const Services* previous_;
  Services installed_;
};

// Flushes standard output and error and ends the process at once, without running static
// destructors: worker threads may still run, and what must survive has been written before.
[[noreturn]] void endProcess(int status);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_SERVICES_H
