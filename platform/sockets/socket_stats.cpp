#include "platform/sockets/socket_stats.h"

#include <dlfcn.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/boundary.h"
#include "platform/host/services.h"

namespace melvar::platform {
namespace {

constexpr std::string_view kManagerMethods[] = {
    "initWithQueue:", "setDelegate:", "addAllTCP:", "addAllUDP:", "queryAllCounts:", "invalidate"};

}  // namespace

SocketStats::SocketStats(host::StatsRuntime& runtime, Clock clock)
    : runtime_(runtime), clock_(std::move(clock)) {}

SocketStats::~SocketStats() {
  // Tests end their instances; the process's own lives until exit.
  if (statsQueue_) stop();
  statsQueue_.reset();  // runs what the service still queued, then ends the worker
}

host::SerialQueue& SocketStats::queue() {
  host::dispatchOnce(
      queueOnce_, [this] { statsQueue_ = std::make_unique<host::SerialQueue>(kStatsQueueLabel); });
  return *statsQueue_;
}

int SocketStats::counters(unsigned long long* received, unsigned long long* sent,
                          unsigned long long* age) {
  int result = 0;
  queue().sync([&] { result = countersOnQueue(received, sent, age); });
  return result;
}

void SocketStats::stop() {
  stopsRequested_.fetch_add(1, std::memory_order_acq_rel);
  queue().sync([this] { stopOnQueue(); });
}

int SocketStats::countersOnQueue(unsigned long long* received, unsigned long long* sent,
                                 unsigned long long* age) {
  if (!statsManager_ && !setUp()) return -1;
  if (!statsCollector_->valid()) return -1;
  *received = statsCollector_->received();
  *sent = statsCollector_->sent();
  if (age != nullptr) {
    const auto since = clock_() - countedAt_;
    *age = static_cast<unsigned long long>(
        std::max<std::chrono::nanoseconds::rep>(0, std::chrono::nanoseconds(since).count()));
  }
  if (!queryPending_) {
    queryPending_ = true;
    const std::uint64_t stops = stopsRequested_.load(std::memory_order_acquire);
    statsManager_->queryAllCountsIfWanted(
        [this, generation = queryGeneration_] {
          if (generation != queryGeneration_) return;
          queryPending_ = false;
          countedAt_ = clock_();
        },
        [this, stops] { return stopsRequested_.load(std::memory_order_acquire) == stops; });
  }
  return 0;
}

bool SocketStats::setUp() {
  // A failed load leaves no handle, so the next setup loads again; the class lookup decides.
  if (!statsFramework_) {
    statsFramework_ = runtime_.loadFramework(kStatsFrameworkPath, RTLD_LAZY | RTLD_LOCAL);
  }
  const auto managerClass = runtime_.classNamed(kStatsManagerClass);
  if (!managerClass) return false;
  for (const std::string_view method : kManagerMethods) {
    if (!managerClass->instancesRespondToSelector(method)) return false;
  }
  statsManager_ = managerClass->initWithQueue(queue());
  statsCollector_ = std::make_unique<MelvarSocketCollector>();
  countedAt_ = clock_();  // a new collector's zeros stand for now
  if (statsManager_) statsManager_->setDelegate(statsCollector_.get());
  // A manager that could not be made answers NO, as a message to nil would; the next call
  // sets up again because statsManager_ stays null.
  if (!statsManager_ || !statsManager_->addAllTCP() || !statsManager_->addAllUDP()) {
    statsCollector_->setValid(false);
    return false;
  }
  return true;
}

void SocketStats::stopOnQueue() {
  ++queryGeneration_;
  if (statsManager_) statsManager_->invalidate();
  statsManager_.reset();
  statsCollector_.reset();
  queryPending_ = false;
}

}  // namespace melvar::platform

namespace {

melvar::platform::SocketStats& processSocketStats() {
  // Created on first use; the statistics queue then lives until the process exits.
  static melvar::platform::SocketStats stats(*melvar::host::services().statsRuntime);
  return stats;
}

}  // namespace

extern "C" int melvar_socket_counters(unsigned long long* received, unsigned long long* sent,
                                      unsigned long long* age) {
  return processSocketStats().counters(received, sent, age);
}

extern "C" void melvar_socket_stop(void) {
  namespace host = melvar::host;
  processSocketStats().stop();
}
