#include "platform/host/linux/stats/linux_stats_manager.h"

#include <chrono>
#include <utility>
#include <vector>

namespace melvar::host {
namespace {

constexpr std::chrono::milliseconds kFetchDelay{100};

}  // namespace

bool WiredSnapshot::respondsToSelector(std::string_view name) const {
  return name == "rxWiFiBytes" || name == "txWiFiBytes" || name == "rxWiredBytes" ||
         name == "txWiredBytes" || name == "rxCellularBytes" || name == "txCellularBytes";
}

class LinuxStatsManager::Source final : public StatsSource {
 public:
  explicit Source(std::uint64_t cookie)
      : cookie_(cookie), snapshot_(std::make_shared<WiredSnapshot>()) {}
  void setDelegate(StatsSourceDelegate* delegate) override { delegate_ = delegate; }
  std::uint64_t sourceIdentifier() const override { return cookie_; }
  std::shared_ptr<const StatsSnapshot> currentSnapshot() const override { return snapshot_; }

  StatsSourceDelegate* delegate() const { return delegate_; }
  // One snapshot per flow, refreshed in place: a query allocates nothing for flows it knows.
  WiredSnapshot& snapshot() { return *snapshot_; }

 private:
  std::uint64_t cookie_;
  StatsSourceDelegate* delegate_ = nullptr;
  std::shared_ptr<WiredSnapshot> snapshot_;
};

LinuxStatsManager::LinuxStatsManager(SerialQueue& queue, std::unique_ptr<TcpFlowFeed> feed)
    : queue_(queue), feed_(std::move(feed)) {}

LinuxStatsManager::~LinuxStatsManager() = default;

bool LinuxStatsManager::addAllTCP() {
  // An empty dump proves that the kernel answers TCP requests (tcp_diag may be missing).
  if (feed_ && feed_->dumpTcp(0, [](const FlowReport&) {}).error == 0) tcpAdded_ = true;
  return tcpAdded_;
}

void LinuxStatsManager::queryAllCounts(std::function<void()> completion) {
  queryAllCountsIfWanted(std::move(completion), nullptr);
}

void LinuxStatsManager::queryAllCountsIfWanted(std::function<void()> completion,
                                               std::function<bool()> wanted) {
  // The caller is a request running on queue_; the answer comes after it, like the service's.
  // It waits a moment while the queue has nothing else to do: a stop that follows at once (a
  // one-shot reading, a quit) then finds the answer unwanted before the dump is made, while any
  // later request still finds it done.
  queue_.asyncDeferred(kFetchDelay, [weak = weak_from_this(), completion = std::move(completion),
                                     wanted = std::move(wanted)] {
    const auto self = weak.lock();
    if (!self || !self->feed_) return;  // invalidated meanwhile: no answer
    if (self->tcpAdded_ && (!wanted || wanted())) self->runQuery();
    if (self->feed_ && completion) completion();
  });
}

void LinuxStatsManager::invalidate() {
  feed_.reset();
  delegate_ = nullptr;
  flows_.clear();
}

void LinuxStatsManager::runQuery() {
  ++round_;
  // Closures first: their final counts must be taken before the dump declares the flows gone.
  feed_->drainDestroyed([this](const FlowReport& report) { takeDestroyed(report); });
  const DumpOutcome outcome =
      feed_->dumpTcp(tcpStatesWithBytes(), [this](const FlowReport& r) { takeDumped(r); });
  // Only a complete dump may say that a flow is gone.
  if (outcome.error != 0 || !outcome.complete) return;
  dropVanished();
  firstQueryDone_ = true;
}

void LinuxStatsManager::takeDestroyed(const FlowReport& report) {
  if (report.loopback || !report.hasCounts) return;
  auto found = flows_.find(report.cookie);
  if (found == flows_.end()) {
    // Flows open before the first query count from their counts then, so one that closed before
    // we saw it has nothing to add; so has one that carried nothing.
    if (!firstQueryDone_ || justDropped_.contains(report.cookie)) return;
    if (report.bytesReceived == 0 && report.bytesAcked == 0) return;
    Flow& flow = addFlow(report.cookie);
    this->report(*flow.source, 0, 0);  // born and gone between two queries: all its bytes count
    found = flows_.find(report.cookie);
    if (found == flows_.end()) return;
  }
  found->second.source->snapshot().received = report.bytesReceived;
  found->second.source->snapshot().sent = report.bytesAcked;
  remove(report.cookie);
}

void LinuxStatsManager::takeDumped(const FlowReport& report) {
  if (report.loopback || !report.hasCounts) return;
  auto found = flows_.find(report.cookie);
  if (found == flows_.end()) {
    Flow& flow = addFlow(report.cookie);
    flow.seenInRound = round_;
    // Seen from its start: a flow newer than the first query reports zero first.
    if (firstQueryDone_) this->report(*flow.source, 0, 0);
    this->report(*flow.source, report.bytesReceived, report.bytesAcked);
    return;
  }
  found->second.seenInRound = round_;
  found->second.missedOnce = false;
  this->report(*found->second.source, report.bytesReceived, report.bytesAcked);
}

void LinuxStatsManager::dropVanished() {
  // With destroy notices, a flow missing from one dump may still have its notice on the way (the
  // kernel sends them from a work queue): give it one more query before dropping it.
  const bool waitForNotice = feed_->destroySubscribed();
  dropping_.clear();
  for (auto& [cookie, flow] : flows_) {
    if (flow.seenInRound == round_) continue;
    if (waitForNotice && !flow.missedOnce) {
      flow.missedOnce = true;
    } else {
      dropping_.insert(cookie);
    }
  }
  for (const std::uint64_t cookie : dropping_) remove(cookie);
  justDropped_.swap(dropping_);
}

LinuxStatsManager::Flow& LinuxStatsManager::addFlow(std::uint64_t cookie) {
  Flow& flow = flows_[cookie];
  flow.source = std::make_unique<Source>(cookie);
  if (delegate_) delegate_->statisticsManagerDidAddSource(*this, *flow.source);
  return flow;
}

void LinuxStatsManager::report(Source& source, std::uint64_t received, std::uint64_t sent) {
  source.snapshot().received = received;
  source.snapshot().sent = sent;
  if (source.delegate()) source.delegate()->sourceDidReceiveCounts(source);
}

void LinuxStatsManager::remove(std::uint64_t cookie) {
  const auto found = flows_.find(cookie);
  if (found == flows_.end()) return;
  if (delegate_) delegate_->statisticsManagerDidRemoveSource(*this, *found->second.source);
  flows_.erase(found);
}

}  // namespace melvar::host
