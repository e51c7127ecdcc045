// Socket statistics collection on its own serial queue: what melvar_socket_counters and
// melvar_socket_stop do, for one statistics service.
#ifndef MELVAR_PLATFORM_SOCKETS_SOCKET_STATS_H
#define MELVAR_PLATFORM_SOCKETS_SOCKET_STATS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/stats/serial_queue.h"
#include "platform/host/stats/stats_service.h"
#include "platform/sockets/socket_collector.h"

namespace melvar::platform {

inline constexpr char kStatsQueueLabel[] = "local.vostrel.statistics";
inline constexpr char kStatsFrameworkPath[] =
    "/System/Library/PrivateFrameworks/NetworkStatistics.framework/NetworkStatistics";
inline constexpr char kStatsManagerClass[] = "NWStatisticsManager";

// What may follow the next readings. Any thread; read by every SocketStats. `Ends` until the
// application says otherwise (a one-shot reading stops at once).
enum class SocketStop {
  // More readings: a reading may take an answer the service gave a moment before it.
  NotSoon,
  // A stop that ends collection (a one-shot reading, a quit, a sleep): a reading waits for an
  // answer that holds every byte up to it; a collection that is only being set up sends its
  // first query after a moment, so that such a stop finds it unwanted and it is skipped.
  Ends,
  // The same readings, but the stop keeps the flows and their bases (the screens go dark while
  // the machine goes on): the reading after it counts what moved meanwhile.
  KeepsFlows,
};
void setSocketStopMayFollow(SocketStop next);
SocketStop socketStopMayFollow();

// Before a reading that the host can hold back a moment (a refresh, a mode switch, the reading
// before a stop): true when a reading now would take counts that moved since the last one
// without waiting for them (nothing is collecting, the service answers within a reading, or an
// answer asked for ahead just came; never the last for a stop, see setSocketStopMayFollow).
// Otherwise a query is on its way, and `ready` runs once on the statistics queue when it has been
// answered (or collection ended): a reading after that takes the answer as its own. Before a stop
// that answer is one to a query sent after this call, so it holds every byte up to the stop.
bool whenSocketCountsFresh(std::function<void()> ready);
// Made by the process's collection when it is first used; until then nothing is collecting.
using SocketFreshGate = bool (*)(std::function<void()> ready);
void setSocketFreshGate(SocketFreshGate gate);

class SocketStats {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` tells how old the totals are; tests replace it, and `freshWait` where a loaded
  // machine must not decide whether a reading gets its own answer.
  explicit SocketStats(host::StatsRuntime& runtime, Clock clock = std::chrono::steady_clock::now,
                       std::chrono::nanoseconds freshWait = kFreshWait);
  ~SocketStats();
  SocketStats(const SocketStats&) = delete;
  SocketStats& operator=(const SocketStats&) = delete;

  // 0 and both totals, or -1 with no output touched. The totals are those of an answer of the
  // service to a query made for this reading (within the request when the service answers at
  // once, else after a wait of at most `freshWait`), or one made ahead of it (a service that
  // takes long to answer is asked before the reading is due, from the readings' own rhythm).
  // They stand for the moment of that answer (or of the setup): `age`, when given, is the time
  // since then in nanoseconds, so that a late answer never shows as speed. A final reading (a
  // stop may follow) waits up to `kFinalWait` for an answer asked for after it began.
  int counters(unsigned long long* received, unsigned long long* sent,
               unsigned long long* age = nullptr);
  // Ends collection, unless the stop keeps the flows (SocketStop::KeepsFlows).
  void stop();
  // What whenSocketCountsFresh does for this collection.
  bool whenFresh(std::function<void()> ready);

  static constexpr std::chrono::milliseconds kFreshWait{40};
  static constexpr std::chrono::seconds kFinalWait{5};
  // How long the reading that sets collection up waits for the answer that takes the bases.
  static constexpr std::chrono::seconds kSetupWait{1};
  // An answer asked for ahead of a reading that is older than this is asked for again.
  static constexpr std::chrono::seconds kAheadStale{1};

  // Created on first use of either call; the queue the service delivers on.
  host::SerialQueue& queue();

 private:
  // On the queue: sets up when needed and asks for an answer. -1 when unavailable; `wait` tells
  // whether the reading should wait for the answer.
  int requestOnQueue(bool final, bool& wait);
  // On the queue: sends one query whose answer the readings wait for.
  void sendQuery(bool prefetch, bool deferred);
  void waitForAnswer(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds limit);
  // The totals for the reading: the collector's own when the queue is free, else the last answer's.
  int report(unsigned long long* received, unsigned long long* sent, unsigned long long* age);
  // Asks ahead of the next reading when answers take long.
  void planAhead(std::chrono::steady_clock::time_point now);
  bool setUp();
  void stopOnQueue();
  // Under answerMutex_: hands the `ready`s that the answer to `query` serves (all of them when
  // none) to the caller, which runs them unlocked.
  std::vector<std::function<void()>> takeWaiters(std::optional<std::uint64_t> query);

  host::StatsRuntime& runtime_;
  Clock clock_;
  std::chrono::nanoseconds freshWait_;
  host::OnceFlag queueOnce_;
  std::unique_ptr<host::SerialQueue> statsQueue_;

  // Read and written only on statsQueue_.
  host::FrameworkHandle statsFramework_;
  std::shared_ptr<host::StatsManager> statsManager_;
  std::unique_ptr<MelvarSocketCollector> statsCollector_;
  std::uint64_t queryGeneration_ = 0;

  // Shared by the queue and the reading thread, under answerMutex_.
  std::mutex answerMutex_;
  std::condition_variable answered_;
  bool inFlight_ = false;       // a query of this generation is waiting for its answer
  bool readingActive_ = false;  // a reading is about to ask: a query ahead of it is not needed
  bool aheadAnswered_ = false;  // the last answer is one asked for ahead of the next reading
  std::uint64_t answers_ = 0;
  struct Answer {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    bool valid = true;
    std::chrono::steady_clock::time_point at{};  // what the totals stand for
  } answer_;
  std::chrono::nanoseconds latency_{0};  // from the last query to its answer
  bool collecting_ = false;              // set up and valid, as the queue last saw it
  struct Waiter {
    std::function<void()> ready;
    bool final = false;       // a stop follows: only an answer to a later query serves it
    std::uint64_t after = 0;  // queriesSent_ when it asked
  };
  std::vector<Waiter> waiters_;    // whenFresh's, until an answer serves them
  std::uint64_t queriesSent_ = 0;  // every query of this collection, counted as sent
  bool finalAnswered_ = false;     // a held reading before a stop has its answer

  // The reading thread's own.
  std::optional<std::chrono::steady_clock::time_point> lastReading_;
  // Counted by every reading and stop: a query planned ahead by an earlier one is dropped.
  std::atomic<std::uint64_t> plans_{0};

  // Counted by a stop before it joins the queue, so that a query queued ahead of it can see that
  // its answer will be thrown away and skip fetching it.
  std::atomic<std::uint64_t> stopsRequested_{0};
};

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_SOCKETS_SOCKET_STATS_H
