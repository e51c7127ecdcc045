// Socket statistics collection on its own serial queue: what melvar_socket_counters and
// melvar_socket_stop do, for one statistics service.
#ifndef MELVAR_PLATFORM_SOCKETS_SOCKET_STATS_H
#define MELVAR_PLATFORM_SOCKETS_SOCKET_STATS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/host/stats/serial_queue.h"
#include "platform/host/stats/stats_service.h"
#include "platform/sockets/socket_collector.h"

namespace melvar::platform {

inline constexpr char kStatsQueueLabel[] = "local.vostrel.statistics";
inline constexpr char kStatsFrameworkPath[] =
    "/System/Library/PrivateFrameworks/NetworkStatistics.framework/NetworkStatistics";
inline constexpr char kStatsManagerClass[] = "NWStatisticsManager";

// The process has one of these (behind the boundary functions); tests make their own with a fake
// service. Both calls block until the statistics queue has run them. Nothing that runs on the
// queue may call them.
class SocketStats {
 public:
  explicit SocketStats(host::StatsRuntime& runtime);
  ~SocketStats();
  SocketStats(const SocketStats&) = delete;
  SocketStats& operator=(const SocketStats&) = delete;

  // 0 and both totals, or -1 with neither output touched.
  int counters(unsigned long long* received, unsigned long long* sent);
  void stop();

  // Created on first use of either call; the queue the service delivers on.
  host::SerialQueue& queue();

 private:
  int countersOnQueue(unsigned long long* received, unsigned long long* sent);
  bool setUp();
  void stopOnQueue();

  host::StatsRuntime& runtime_;
  host::OnceFlag queueOnce_;
  std::unique_ptr<host::SerialQueue> statsQueue_;

  // Read and written only on statsQueue_.
  host::FrameworkHandle statsFramework_;
  std::shared_ptr<host::StatsManager> statsManager_;
  std::unique_ptr<MelvarSocketCollector> statsCollector_;
  bool queryPending_ = false;
  std::uint64_t queryGeneration_ = 0;

  // Counted by a stop before it joins the queue, so that a query queued ahead of it can see that
  // its answer will be thrown away and skip fetching it.
  std::atomic<std::uint64_t> stopsRequested_{0};
};

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_SOCKETS_SOCKET_STATS_H
