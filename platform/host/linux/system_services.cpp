// The Linux host's services: the kernel's interfaces through RTNETLINK and sock_diag, an XDG
// autostart entry, JSON files in the user's configuration folder, the monotonic clock (which
// stops in suspend, as the system uptime does) and the power-profiles service or the ACPI
// platform profile.
#include <time.h>

#include "platform/host/linux/app/file_defaults_store.h"
#include "platform/host/linux/app/low_power_mode.h"
#include "platform/host/linux/app/xdg_login_service.h"
#include "platform/host/linux/net/linux_interface_list.h"
#include "platform/host/linux/net/linux_routing_socket.h"
#include "platform/host/linux/stats/linux_stats_runtime.h"
#include "platform/host/services.h"

namespace melvar::host {
namespace {

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

const Services& systemServices() {
  static LinuxInterfaceList interfaces;
  static LinuxRoutingSocket routing;
  static XdgLoginService login;
  static FileDefaultsStore defaults = FileDefaultsStore::inUserFolder();
  static const Services services{
      .interfaceList = &interfaces,
      .routingSocket = &routing,
      .statsRuntime = &linuxStatsRuntime(),
      .loginService = &login,
      .defaultsStore = &defaults,
      .uptime = monotonicSeconds,
      .lowPowerMode = [] { return lowPowerModeNow(); },
      .textWidth = {},  // as the host lays text out
      .exitProcess = endProcess,
  };
  return services;
}

}  // namespace melvar::host
