// The statistics service's entry points on Linux: the "framework" is the kernel's sock_diag.
#include "platform/host/linux/stats/linux_stats_runtime.h"

#include <memory>
#include <string>

#include "platform/host/linux/stats/linux_stats_manager.h"
#include "platform/host/stats/stats_service.h"

namespace melvar::host {
namespace {

constexpr std::string_view kFrameworkPath =
    "/System/Library/PrivateFrameworks/NetworkStatistics.framework/NetworkStatistics";
constexpr std::string_view kManagerClass = "NWStatisticsManager";

class LinuxManagerClass final : public StatsClass {
 public:
  bool instancesRespondToSelector(std::string_view name) const override {
    return name == "initWithQueue:" || name == "setDelegate:" || name == "addAllTCP:" ||
           name == "addAllUDP:" || name == "queryAllCounts:" || name == "invalidate";
  }
  std::shared_ptr<StatsManager> initWithQueue(SerialQueue& queue) override {
    auto socket = SockDiagSocket::open();
    if (!socket) return nullptr;
    return std::make_shared<LinuxStatsManager>(queue, std::move(socket));
  }
};

class LinuxStatsRuntime final : public StatsRuntime {
 public:
  FrameworkHandle loadFramework(const std::string& path, int) override {
    // Nothing is loaded from disk: the kernel provides the service, so only its name is checked.
    if (path != kFrameworkPath) return nullptr;
    static const int kLoaded = 1;
    return FrameworkHandle(&kLoaded, [](const void*) {});
  }

  std::shared_ptr<StatsClass> classNamed(std::string_view name) override {
    if (name != kManagerClass) return nullptr;
    // A kernel without sock_diag has no such class: probe once per lookup, so that a module
    // loaded later is found by the next one.
    if (!SockDiagSocket::available()) return nullptr;
    return std::make_shared<LinuxManagerClass>();
  }
};

}  // namespace

StatsRuntime& linuxStatsRuntime() {
  static LinuxStatsRuntime runtime;
  return runtime;
}

}  // namespace melvar::host
