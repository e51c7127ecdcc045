// The socket statistics service as the collector sees it: a loadable framework, a manager class
// found by name whose instances are checked method by method, a manager that reports each flow as
// a source, and snapshots of a source's cumulative byte counts.
//
// Method names are the service's selectors; `instancesRespondToSelector` and `respondsToSelector`
// answer for those names, so a service without some method can be represented (and refused) before
// anything calls it. Calling a method that the object said it lacks is a programming error.
#ifndef MELVAR_PLATFORM_HOST_STATS_STATS_SERVICE_H
#define MELVAR_PLATFORM_HOST_STATS_STATS_SERVICE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "platform/host/stats/serial_queue.h"

namespace melvar::host {

class StatsManager;
class StatsSource;

class StatsSnapshot {
 public:
  virtual ~StatsSnapshot() = default;
  virtual bool respondsToSelector(std::string_view name) const = 0;
  // The snapshot's class: snapshots of one class answer respondsToSelector alike, so a caller
  // may ask once per class. Two answers that differ may still name one class (the caller then
  // only asks again).
  virtual const void* snapshotClass() const { return &typeid(*this); }
  virtual std::uint64_t rxWiFiBytes() const = 0;
  virtual std::uint64_t txWiFiBytes() const = 0;
  virtual std::uint64_t rxWiredBytes() const = 0;
  virtual std::uint64_t txWiredBytes() const = 0;
  virtual std::uint64_t rxCellularBytes() const = 0;
  virtual std::uint64_t txCellularBytes() const = 0;
};

// Receives a source's news. Held weakly by the source.
class StatsSourceDelegate {
 public:
  virtual ~StatsSourceDelegate() = default;
  virtual void sourceDidReceiveDescription(StatsSource& source) = 0;
  virtual void sourceDidReceiveCounts(StatsSource& source) = 0;
};

// One flow. Owned by its manager; valid during the callback that hands it over.
class StatsSource {
 public:
  virtual ~StatsSource() = default;
  virtual void setDelegate(StatsSourceDelegate* delegate) = 0;
  // Identifies the flow for as long as the source exists.
  virtual std::uint64_t sourceIdentifier() const = 0;
  // The latest counts, or null.
  virtual std::shared_ptr<const StatsSnapshot> currentSnapshot() const = 0;
};

// Receives the manager's sources as they come and go. Held weakly by the manager.
class StatsManagerDelegate {
 public:
  virtual ~StatsManagerDelegate() = default;
  virtual void statisticsManagerDidAddSource(StatsManager& manager, StatsSource& source) = 0;
  virtual void statisticsManagerDidRemoveSource(StatsManager& manager, StatsSource& source) = 0;
};

// Delivers every delegate call and every query completion on the queue it was created with.
class StatsManager {
 public:
  virtual ~StatsManager() = default;
  virtual void setDelegate(StatsManagerDelegate* delegate) = 0;
  // False when the manager cannot report the TCP (or UDP) flows.
  virtual bool addAllTCP() = 0;
  virtual bool addAllUDP() = 0;
  // Fresh counts arrive through the sources' delegates; then `completion` runs.
  virtual void queryAllCounts(std::function<void()> completion) = 0;
  // The same query for a caller that may throw its answer away before it comes (a stop already
  // on its way). `wanted` may be called on the manager's queue while other threads change what
  // it reads; when it answers false as the counts are about to be fetched, the manager may skip
  // fetching them. The completion runs either way.
  virtual void queryAllCountsIfWanted(std::function<void()> completion,
                                      std::function<bool()> wanted) {
    static_cast<void>(wanted);
    queryAllCounts(std::move(completion));
  }
  // Ends the manager's work: no delegate call and no completion after this.
  virtual void invalidate() = 0;
};

class StatsClass {
 public:
  virtual ~StatsClass() = default;
  virtual bool instancesRespondToSelector(std::string_view name) const = 0;
  // alloc + initWithQueue:. Null when the manager cannot be made. The queue must outlive it.
  virtual std::shared_ptr<StatsManager> initWithQueue(SerialQueue& queue) = 0;
};

// An opaque handle of a loaded framework; never closed once loaded.
using FrameworkHandle = std::shared_ptr<const void>;

class StatsRuntime {
 public:
  virtual ~StatsRuntime() = default;
  // Null when the framework cannot be loaded. `flags` are the dynamic loader's (RTLD_*).
  virtual FrameworkHandle loadFramework(const std::string& path, int flags) = 0;
  // Null when no class has that name.
  virtual std::shared_ptr<StatsClass> classNamed(std::string_view name) = 0;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_STATS_STATS_SERVICE_H
