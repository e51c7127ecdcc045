// A host that has none of the system's services: no interfaces, no route, no statistics
// service, no login items, settings kept in memory. It proves that the platform code needs
// nothing but the host interfaces, and it is what a new host's author starts from.
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "platform/host/app/defaults_store.h"
#include "platform/host/app/login_service.h"
#include "platform/host/app/process_info.h"
#include "platform/host/net/interface_list.h"
#include "platform/host/net/routing_socket.h"
#include "platform/host/services.h"
#include "platform/host/stats/stats_service.h"

namespace melvar::host {
namespace {

// The interface list cannot be read at all: the system knows no such name, as sysctl says.
class NoInterfaces final : public InterfaceList {
 public:
  int sysctl(const int*, unsigned, void*, std::size_t*) override {
    errno = ENOENT;
    return -1;
  }
};

// No routing socket can be opened, so no route is ever found.
class NoRoutes final : public RoutingSocket {
 public:
  int socket(int, int, int) override { return fail(); }
  int setsockopt(int, int, int, const void*, unsigned) override { return fail(); }
  ssize_t write(int, const void*, std::size_t) override { return fail(); }
  ssize_t read(int, void*, std::size_t) override { return fail(); }
  int close(int) override { return fail(); }
  pid_t getpid() override { return 1; }

 private:
  static int fail() {
    errno = EAFNOSUPPORT;
    return -1;
  }
};

// The framework does not exist and no class has the manager's name.
class NoStatistics final : public StatsRuntime {
 public:
  FrameworkHandle loadFramework(const std::string&, int) override { return nullptr; }
  std::shared_ptr<StatsClass> classNamed(std::string_view) override { return nullptr; }
};

class NoLoginItems final : public LoginService {
 public:
  bool available() const override { return false; }
  int status() override { return 0; }
  bool registerApp(std::string*) override { return false; }
  bool unregisterApp(std::string*) override { return false; }
  void openSystemSettingsLoginItems() override {}
};

double steadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

const Services& systemServices() {
  static NoInterfaces interfaces;
  static NoRoutes routes;
  static NoStatistics statistics;
  static NoLoginItems login;
  static MemoryDefaultsStore defaults;
  static const Services services{
      .interfaceList = &interfaces,
      .routingSocket = &routes,
      .statsRuntime = &statistics,
      .loginService = &login,
      .defaultsStore = &defaults,
      // Standard C++ has no clock that stops in sleep; steady_clock is the closest it offers.
      .uptime = steadySeconds,
      .lowPowerMode = [] { return false; },
      .textWidth = {},  // as the host lays text out
      .exitProcess = endProcess,
  };
  return services;
}

}  // namespace melvar::host
