#include "platform/sockets/socket_collector.h"

#include <string_view>

namespace melvar::platform {
namespace {

constexpr std::string_view kSnapshotMethods[] = {"rxWiFiBytes",     "txWiFiBytes",
                                                 "rxWiredBytes",    "txWiredBytes",
                                                 "rxCellularBytes", "txCellularBytes"};

}  // namespace

void MelvarSocketCollector::statisticsManagerDidAddSource(host::StatsManager&,
                                                          host::StatsSource& source) {
  source.setDelegate(this);
}

void MelvarSocketCollector::statisticsManagerDidRemoveSource(host::StatsManager&,
                                                             host::StatsSource& source) {
  sourceDidReceiveCounts(source);  // the final counts
  previous_.erase(source.sourceIdentifier());
  // The table a busy hour grew is given back once its flows have closed.
  if (previous_.bucket_count() > 1024 && previous_.size() < previous_.bucket_count() / 8) {
    previous_.rehash(0);
  }
}

void MelvarSocketCollector::sourceDidReceiveDescription(host::StatsSource&) {}

void MelvarSocketCollector::sourceDidReceiveCounts(host::StatsSource& source) {
  const auto snapshot = source.currentSnapshot();
  if (!snapshot) return;
  // Six string compares per flow and report add up at many thousand flows: a class that had all
  // six methods has them for every snapshot of it.
  if (const void* type = snapshot->snapshotClass(); type != checkedClass_) {
    for (const std::string_view method : kSnapshotMethods) {
      if (!snapshot->respondsToSelector(method)) {
        valid_ = false;
        return;
      }
    }
    checkedClass_ = type;
  }
  // Unsigned sums wrap, as the service's own counters do.
  std::uint64_t flowReceived = snapshot->rxWiFiBytes();
  flowReceived += snapshot->rxWiredBytes();
  flowReceived += snapshot->rxCellularBytes();
  std::uint64_t flowSent = snapshot->txWiFiBytes();
  flowSent += snapshot->txWiredBytes();
  flowSent += snapshot->txCellularBytes();

  const std::uint64_t key = source.sourceIdentifier();
  const auto earlier = previous_.find(key);
  if (earlier != previous_.end()) {
    // Each direction on its own: a count that went down adds nothing and becomes the new base.
    if (flowReceived >= earlier->second[0]) received_ += flowReceived - earlier->second[0];
    if (flowSent >= earlier->second[1]) sent_ += flowSent - earlier->second[1];
    earlier->second = {flowReceived, flowSent};
  } else {
    previous_.emplace(key, std::array<std::uint64_t, 2>{flowReceived, flowSent});
  }
}

}  // namespace melvar::platform
