// Socket statistics collection on its own serial queue: what melvar_socket_counters and
// melvar_socket_stop do, for one statistics service.
#ifndef MELVAR_PLATFORM_SOCKETS_SOCKET_STATS_H
#define MELVAR_PLATFORM_SOCKETS_SOCKET_STATS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` tells how old the totals are; tests replace it.
  explicit SocketStats(host::StatsRuntime& runtime, Clock clock = std::chrono::steady_clock::now);
  ~SocketStats();
  SocketStats(const SocketStats&) = delete;
  SocketStats& operator=(const SocketStats&) = delete;

  // 0 and both totals, or -1 with no output touched. The totals stand for the moment the last
  // query was answered (or the collector was made): `age`, when given, is the time since then in
  // nanoseconds. Between queries the service may add to them; they are then a little newer.
  int counters(unsigned long long* received, unsigned long long* sent,
               unsigned long long* age = nullptr);
  void stop();

  // Created on first use of either call; the queue the service delivers on.
  host::SerialQueue& queue();

 private:
  int countersOnQueue(unsigned long long* received, unsigned long long* sent,
                      unsigned long long* age);
  bool setUp();
  void stopOnQueue();

  host::StatsRuntime& runtime_;
  Clock clock_;
  host::OnceFlag queueOnce_;
  std::unique_ptr<host::SerialQueue> statsQueue_;

  // Read and written only on statsQueue_.
  host::FrameworkHandle statsFramework_;
  std::shared_ptr<host::StatsManager> statsManager_;
  std::unique_ptr<MelvarSocketCollector> statsCollector_;
  bool queryPending_ = false;
  std::chrono::steady_clock::time_point countedAt_{};  // what the totals stand for
  std::uint64_t queryGeneration_ = 0;

  // Counted by a stop before it joins the queue, so that a query queued ahead of it can see that
  // its answer will be thrown away and skip fetching it.
  std::atomic<std::uint64_t> stopsRequested_{0};
};

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_SOCKETS_SOCKET_STATS_H
