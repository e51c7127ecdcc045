#include "platform/host/linux/stats/linux_stats_manager.h"

#include <malloc.h>

#include <chrono>
#include <utility>
#include <vector>

namespace melvar::host {
namespace {

constexpr std::chrono::milliseconds kFetchDelay{100};
// A dump that described fewer sockets than this last time is made within the request that asks
// for it: the reading then holds counts of its own moment and no other thread wakes. A larger one
// runs on the queue's worker, so that the thread that asked is not held for it. The count
// decides, not the time: on a busy machine, or one whose other namespaces hold many sockets (the
// kernel walks them all), a small dump can take tens of milliseconds, and the reading would then
// lose its own moment. Only a dump slower than kQuickDump goes to the worker whatever its size,
// so that a reading never holds the main thread for long (100,000 loopback connections describe
// no socket, but their walk takes about 80 ms).
constexpr std::size_t kQuickSockets = 4096;
constexpr std::chrono::milliseconds kQuickDump{45};
// How long a dropped flow is still remembered once its notice came (against a second one), or
// once the kernel lost notices after it was dropped (its own may have been among them): far
// longer than the kernel's work queue lags even on a loaded machine, short enough that such
// flows are soon let go.
constexpr std::chrono::seconds kNoticeLag{10};
// How long a dropped flow waits for its notice at most: a socket the kernel itself made (a network
// file system's) closes without one, and a program rarely holds a socket that long after its
// connection ended.
constexpr std::chrono::hours kHeldLimit{1};
// What asking the kernel for one socket by name costs, until it was measured here: the kernel
// finds it in its hash table at once, but answers each request in a datagram of its own.
constexpr std::chrono::microseconds kLookupGuess{5};
// A dump is still made this often while connections are only asked for by name. No socket can
// join the table unseen without the namespace counting a new connection, but the one made in a
// moment's race with a dump, or restored from a checkpoint, would otherwise be missed until it
// closed (its notice brings all its bytes then, so none is lost, only late).
constexpr std::chrono::minutes kDumpAtLeastEvery{5};

}  // namespace

bool WiredSnapshot::respondsToSelector(std::string_view name) const {
  return name == "rxWiFiBytes" || name == "txWiFiBytes" || name == "rxWiredBytes" ||
         name == "txWiredBytes" || name == "rxCellularBytes" || name == "txCellularBytes";
}

LinuxStatsManager::LinuxStatsManager(SerialQueue& queue, std::unique_ptr<TcpFlowFeed> feed,
                                     const LinkActivity* activity, Clock clock)
    : queue_(queue),
      feed_(std::move(feed)),
      activity_(activity),
      lookupPerFlow_(kLookupGuess),
      clock_(std::move(clock)) {}

LinuxStatsManager::~LinuxStatsManager() {
  if (watched_ >= 0) queue_.unwatch(watched_);
}

bool LinuxStatsManager::addAllTCP() {
  // An empty dump proves that the kernel answers TCP requests (tcp_diag may be missing).
  if (feed_ && feed_->dumpTcp(0, [](const FlowReport&) {}).error == 0) tcpAdded_ = true;
  // Notices are read as they come: between two queries more flows may close than the kernel
  // keeps notices for.
  if (tcpAdded_ && watched_ < 0 && feed_->eventDescriptor() >= 0) {
    watched_ = feed_->eventDescriptor();
    queue_.watchReadable(watched_, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->readDestroyed();
    });
  }
  return tcpAdded_;
}

void LinuxStatsManager::queryAllCounts(std::function<void()> completion) {
  // A query whose dump would be skipped has only the destroy notices to read, which never block:
  // it is answered at once, within the request, so that a quiet refresh wakes no other thread.
  // So is one whose dump is quick.
  const bool quick = firstQueryDone_ && lastDumpSockets_ < kQuickSockets && lastDump_ < kQuickDump;
  if (feed_ && tcpAdded_ &&
      (quick || dumpSkippable(activity_ != nullptr ? activity_->mark() : 0))) {
    answer(completion, nullptr);
    return;
  }
  // The caller is a request running on queue_; the answer comes after it, like the service's,
  // in the same wake-up of the queue.
  queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
    if (const auto self = weak.lock()) self->answer(completion, nullptr);
  });
}

void LinuxStatsManager::queryAllCountsIfWanted(std::function<void()> completion,
                                               std::function<bool()> wanted) {
  // This caller may stop at once (a one-shot reading, a quit, a sleep): the answer waits a moment
  // while the queue has nothing else to do, so that such a stop finds it unwanted before the
  // dump is made, while any later request still finds it done.
  queue_.asyncDeferred(kFetchDelay, [weak = weak_from_this(), completion = std::move(completion),
                                     wanted = std::move(wanted)] {
    if (const auto self = weak.lock()) self->answer(completion, wanted);
  });
}

void LinuxStatsManager::answer(const std::function<void()>& completion,
                               const std::function<bool()>& wanted) {
  if (!feed_) return;  // invalidated meanwhile: no answer
  if (tcpAdded_ && (!wanted || wanted())) {
    runQuery();
    giveBackWhatClosedFlowsHeld();
  }
  if (feed_ && completion) completion();
}

void LinuxStatsManager::invalidate() {
  if (watched_ >= 0) queue_.unwatch(watched_);
  watched_ = -1;
  feed_.reset();
  delegate_ = nullptr;
  flows_.clear();
  closed_.clear();
  brief_.reset();
}

void LinuxStatsManager::readDestroyed() {
  if (!feed_ || !feed_->destroySubscribed()) return;
  if (!feed_->drainDestroyed([this](const FlowReport& report) { noteDestroyed(report); })) {
    ++lostNotices_;
    noticesLostAt_ = clock_();
  }
}

bool LinuxStatsManager::dumpSkippable(std::uint64_t mark) const {
  // No counter of any interface moved since before the last complete dump: every flow's counts
  // are still those it reported then, so the dump (the kernel walks its whole connection table
  // for it) would bring nothing. A flow that closed meanwhile comes with its notice.
  // Only a link dump made since the last query can tell: one from before may predate bytes that
  // the last query's answer did not hold.
  return firstQueryDone_ && mark > queriedAt_ && activity_->quietSince(dumpedAt_);
}

void LinuxStatsManager::runQuery() {
  // Closures first: their final counts must be taken before the dump declares the flows gone.
  readDestroyed();
  handOverClosed();
  const std::uint64_t mark = activity_ != nullptr ? activity_->mark() : 0;
  const bool skip = dumpSkippable(mark);
  queriedAt_ = mark;
  if (skip) {
    ++quietQueries_;
    return;
  }
  ++round_;
  seenThisRound_ = 0;
  // Read before the dump: a connection counted after this is one the dump may not have seen.
  const std::optional<std::uint64_t> opens =
      lookUps_ && feed_->destroySubscribed() ? feed_->tcpOpens() : std::nullopt;
  if (lookUpWouldDo(opens)) {
    if (lookUpKnown()) {
      ++lookedUpQueries_;
      return;
    }
    ++round_;  // some flow was not found: the dump says whether it is gone
    seenThisRound_ = 0;
  }
  const auto started = clock_();
  std::size_t described = 0;
  const DumpOutcome outcome =
      feed_->dumpTcp(tcpStatesToFollow(), [this, &described](const FlowReport& r) {
        ++described;
        takeDumped(r);
      });
  lastDump_ = clock_() - started;
  lastDumpSockets_ = described;
  // Only a complete dump may say that a flow is gone.
  if (outcome.error != 0 || !outcome.complete) return;
  dumpedAt_ = mark;
  fullDumpAt_ = started;
  if (opens && opens == opensAtDump_) {
    ++dumpsAtOpens_;
  } else {
    opensAtDump_ = opens;
    dumpsAtOpens_ = opens ? 1 : 0;
  }
  dropVanished();
  if (!firstQueryDone_) {
    brief_ = std::make_unique<Source>(0);
    if (delegate_) delegate_->statisticsManagerDidAddSource(*this, *brief_);
    report(*brief_, 0, 0);  // the base, so that all it adds later counts
  }
  firstQueryDone_ = true;
}

bool LinuxStatsManager::lookUpWouldDo(const std::optional<std::uint64_t>& opens) const {
  // A passive connection is counted just before its socket joins the table: one that was counted
  // before the last dump but joined after the walk passed its place is seen by the dump after.
  // Hence two dumps with the same figure, and the handshakes asked for in each.
  if (!opens || opens != opensAtDump_ || dumpsAtOpens_ < 2) return false;
  if (clock_() - fullDumpAt_ >= kDumpAtLeastEvery) return false;
  // The dump's cost is mostly the kernel's walk of its whole table, whatever it holds; asking by
  // name costs per flow.
  return lookupPerFlow_ * static_cast<long>(flows_.size()) < lastDump_;
}

bool LinuxStatsManager::lookUpKnown() {
  if (flows_.empty()) return true;  // no flow, and no connection since the dumps found none
  keys_.clear();
  for (const auto& [cookie, flow] : flows_) keys_.push_back(flow.key);
  const auto started = clock_();
  const LookupOutcome outcome =
      feed_->lookUpTcp(keys_, [this](const FlowReport& r) { takeDumped(r); });
  if (outcome.refused) lookUps_ = false;  // this kernel cannot: dumps only from now on
  if (outcome.error != 0 || !outcome.complete) return false;
  lookupPerFlow_ = (clock_() - started) / keys_.size();
  // A flow not found, or found without its counts (its connection ended), is left to the dump.
  return seenThisRound_ == flows_.size();
}

void LinuxStatsManager::giveBackWhatClosedFlowsHeld() {
  // Ten thousand flows that closed leave their tables' buckets behind, and the heap keeps the
  // pages their entries were freed to (this queue's thread has an arena of its own): once the
  // flows are down to an eighth of what the tables were grown for, both are given back.
  if (flows_.bucket_count() <= 1024 || flows_.size() >= flows_.bucket_count() / 8) return;
  flows_.rehash(0);
  dropped_.rehash(0);
  vanished_.shrink_to_fit();
  closed_.shrink_to_fit();
  keys_.shrink_to_fit();
  malloc_trim(0);
}

void LinuxStatsManager::noteDestroyed(const FlowReport& report) {
  if (report.loopback || !report.hasCounts) return;
  auto found = flows_.find(report.cookie);
  if (found == flows_.end()) {
    // Flows open before the first query count from their counts then, so one that closed before
    // we saw it has nothing to add; so has one that carried nothing.
    if (!firstQueryDone_) return;
    // Dropped while its notice was on its way (the kernel sends it from a work queue, which on a
    // busy machine can lag more than a query): its final counts are the notice's, as for a flow
    // still kept, whichever came first. Only what it carried since its last dump is added.
    // It stays known for a while: a second notice of it adds nothing twice.
    if (const auto dropped = dropped_.find(report.cookie); dropped != dropped_.end()) {
      Dropped& last = dropped->second;
      if (report.bytesReceived > last.received) {
        briefReceived_ += report.bytesReceived - last.received;
        last.received = report.bytesReceived;
      }
      if (report.bytesAcked > last.sent) {
        briefSent_ += report.bytesAcked - last.sent;
        last.sent = report.bytesAcked;
      }
      last.noticed = true;
      last.at = clock_();
      return;
    }
    // Born and gone between two queries: all its bytes count.
    briefReceived_ += report.bytesReceived;
    briefSent_ += report.bytesAcked;
    return;
  }
  Flow& flow = found->second;
  if (!flow.closed) closed_.push_back(report.cookie);
  flow.closed = true;
  flow.source.snapshot().received = report.bytesReceived;
  flow.source.snapshot().sent = report.bytesAcked;
}

void LinuxStatsManager::handOverClosed() {
  for (const std::uint64_t cookie : closed_) {
    const auto found = flows_.find(cookie);
    if (found == flows_.end()) continue;
    Source& source = found->second.source;
    report(source, source.snapshot().received, source.snapshot().sent);
    remove(cookie);
  }
  closed_.clear();
  if (brief_ &&
      (brief_->snapshot().received != briefReceived_ || brief_->snapshot().sent != briefSent_)) {
    report(*brief_, briefReceived_, briefSent_);
  }
}

void LinuxStatsManager::takeDumped(const FlowReport& report) {
  if (report.loopback || !report.hasCounts) return;
  auto found = flows_.find(report.cookie);
  if (found == flows_.end()) {
    Flow& flow = addFlow(report.cookie);
    flow.key = FlowKey{report.family, report.socketId};
    flow.seenInRound = round_;
    ++seenThisRound_;
    if (const auto dropped = dropped_.find(report.cookie); dropped != dropped_.end()) {
      // Left out of dumps long enough to be dropped, yet still there (the kernel resumes a dump
      // by position, and a socket can slip past it twice): it goes on from its last counts.
      this->report(flow.source, dropped->second.received, dropped->second.sent);
      dropped_.erase(dropped);
    } else if (firstQueryDone_) {
      // Seen from its start: a flow newer than the first query reports zero first.
      this->report(flow.source, 0, 0);
    }
    this->report(flow.source, report.bytesReceived, report.bytesAcked);
    return;
  }
  // A socket the kernel describes twice in one dump (it moved within the table meanwhile) is
  // one flow seen.
  if (found->second.seenInRound != round_) ++seenThisRound_;
  found->second.seenInRound = round_;
  found->second.missedOnce = false;
  this->report(found->second.source, report.bytesReceived, report.bytesAcked);
}

void LinuxStatsManager::dropVanished() {
  // With destroy notices, a flow missing from one dump may still have its notice on the way (the
  // kernel sends them from a work queue): give it one more query before dropping it.
  const bool waitForNotice = feed_->destroySubscribed();
  const auto now = clock_();
  std::erase_if(dropped_, [this, now](const auto& entry) {
    const Dropped& flow = entry.second;
    if (now - flow.at <= kNoticeLag) return false;
    return flow.noticed || (noticesLostAt_ && *noticesLostAt_ >= flow.at) ||
           now - flow.at > kHeldLimit;
  });
  vanished_.clear();
  // Every flow known was in this dump: none to look for (a walk over a hundred thousand flows,
  // each one a cache miss, only to find that out).
  if (seenThisRound_ == flows_.size()) return;
  for (auto& [cookie, flow] : flows_) {
    if (flow.seenInRound == round_) continue;
    if (waitForNotice && !flow.missedOnce) {
      flow.missedOnce = true;
    } else {
      vanished_.push_back(cookie);
    }
  }
  for (const std::uint64_t cookie : vanished_) {
    // Without notices none will come: nothing to wait for.
    if (waitForNotice) {
      const WiredSnapshot& last = flows_.at(cookie).source.snapshot();
      dropped_[cookie] = Dropped{last.received, last.sent, now};
    }
    remove(cookie);
  }
}

LinuxStatsManager::Flow& LinuxStatsManager::addFlow(std::uint64_t cookie) {
  // In place: the source's address is the map node's, which stays put while the flow is kept.
  Flow& flow = flows_.try_emplace(cookie, cookie).first->second;
  if (delegate_) delegate_->statisticsManagerDidAddSource(*this, flow.source);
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
  if (delegate_) delegate_->statisticsManagerDidRemoveSource(*this, found->second.source);
  flows_.erase(found);
}

}  // namespace melvar::host
