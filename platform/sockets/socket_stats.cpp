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

// Below this an answer comes within the reading's own request or its short wait.
constexpr std::chrono::milliseconds kAheadFrom{10};

void runAll(std::vector<std::function<void()>> blocks) {
  for (auto& block : blocks) block();
}

}  // namespace

SocketStats::SocketStats(host::StatsRuntime& runtime, Clock clock,
                         std::chrono::nanoseconds freshWait)
    : runtime_(runtime), clock_(std::move(clock)), freshWait_(freshWait) {}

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
  const bool final = socketStopMayFollow() != SocketStop::NotSoon;
  const std::chrono::nanoseconds limit = final ? std::chrono::nanoseconds(kFinalWait) : freshWait_;
  plans_.fetch_add(1, std::memory_order_acq_rel);  // whatever was planned ahead, this reading asks
  std::unique_lock lock(answerMutex_);
  bool ask = true;
  if (final && finalAnswered_) {
    // Held back before the stop until the answer to a query sent after the stop began: that
    // answer holds every byte up to the stop.
    ask = false;
  } else if (inFlight_) {
    // An answer on its way (asked for ahead of this reading, or by an earlier reading whose wait
    // ran out) comes first, and a reading never joins the queue behind the work it stands for:
    // without a stop to follow, that answer is this reading's, or its predecessor's stands with
    // its age. A final reading asks again, for the bytes since that query was sent.
    waitForAnswer(lock, limit);
    ask = final && !inFlight_;
  } else if (aheadAnswered_ && !final) {
    // Answered just before this reading, as planned; a reading that came much later asks anew.
    ask = clock_() - answer_.at > kAheadStale;
  }
  aheadAnswered_ = false;
  finalAnswered_ = false;
  if (ask) {
    readingActive_ = true;
    lock.unlock();
    int result = 0;
    bool wait = false;
    bool settingUp = false;
    queue().sync([&] {
      settingUp = !statsManager_;
      result = requestOnQueue(final, wait);
    });
    lock.lock();
    readingActive_ = false;
    if (result != 0) return -1;
    // The first answer of a collection sets the flows' bases: a flow that opens after this
    // reading must not have bytes of its own taken as its base, so this one waits for it.
    if (wait)
      waitForAnswer(lock,
                    settingUp ? std::max<std::chrono::nanoseconds>(kSetupWait, limit) : limit);
  }
  lock.unlock();
  const int result = report(received, sent, age);
  if (result == 0 && !final) planAhead(clock_());
  if (final) lastReading_.reset();  // a stop or a pause follows: the rhythm starts again after it
  return result;
}

void SocketStats::stop() {
  plans_.fetch_add(1, std::memory_order_acq_rel);
  lastReading_.reset();
  // The screens went dark but the machine goes on: the flows and their bases stay, so that the
  // reading after the wake counts what they carried meanwhile.
  if (socketStopMayFollow() == SocketStop::KeepsFlows) return;
  stopsRequested_.fetch_add(1, std::memory_order_acq_rel);
  queue().sync([this] { stopOnQueue(); });
}

bool SocketStats::whenFresh(std::function<void()> ready) {
  const bool final = socketStopMayFollow() != SocketStop::NotSoon;
  {
    std::lock_guard lock(answerMutex_);
    if (!collecting_ || latency_ < kAheadFrom) return true;
    if (!final && aheadAnswered_ && clock_() - answer_.at <= kAheadStale) return true;
    // Taken now, the reading would find the answer its predecessor took, and growth over no
    // time is no speed at all: it comes once the counts have moved on. Before a stop it needs
    // an answer to a query sent after this, which holds every byte up to the stop.
    waiters_.push_back(Waiter{std::move(ready), final, queriesSent_});
    // The first waiter's query, or the answer already on its way, brings them all.
    if (waiters_.size() > 1 || inFlight_) return false;
    // On its way from now, not from when the queue comes to it: a reading taken before then
    // (its hold ran out on a busy machine) waits a moment for this answer, where asking for
    // itself would queue behind this query and hold the main thread for all of its dump.
    inFlight_ = true;
  }
  queue().async([this] {
    if (!statsManager_ || !statsCollector_ || !statsCollector_->valid()) {
      std::unique_lock lock(answerMutex_);
      inFlight_ = false;
      answered_.notify_all();
      auto waiters = takeWaiters(std::nullopt);
      finalAnswered_ = false;  // nothing was answered: such a reading asks for itself
      lock.unlock();
      runAll(std::move(waiters));
      return;
    }
    // Asked as ahead of a reading: the reading that follows takes this answer as its own.
    sendQuery(/*prefetch=*/true, /*deferred=*/false);
  });
  return false;
}

std::vector<std::function<void()>> SocketStats::takeWaiters(std::optional<std::uint64_t> query) {
  std::vector<std::function<void()>> ready;
  std::vector<Waiter> left;
  for (Waiter& waiter : waiters_) {
    // A reading before a stop is not served by a query sent before it asked.
    if (query && waiter.final && *query <= waiter.after) {
      left.push_back(std::move(waiter));
      continue;
    }
    finalAnswered_ = finalAnswered_ || waiter.final;
    ready.push_back(std::move(waiter.ready));
  }
  waiters_ = std::move(left);
  return ready;
}

int SocketStats::requestOnQueue(bool final, bool& wait) {
  wait = false;
  const bool settingUp = !statsManager_;
  if (settingUp && !setUp()) return -1;
  if (!statsCollector_->valid()) return -1;
  {
    std::lock_guard lock(answerMutex_);
    if (inFlight_) return 0;  // an earlier query outlived the wait; its answer is still to come
  }
  // A collection only being set up has no bytes to report yet, only bases to take: where a stop
  // may follow at once, its first query waits a moment, so that such a stop skips it.
  const bool deferred = settingUp && final;
  sendQuery(/*prefetch=*/false, deferred);
  wait = !deferred;
  return 0;
}

void SocketStats::sendQuery(bool prefetch, bool deferred) {
  std::uint64_t query = 0;
  {
    std::lock_guard lock(answerMutex_);
    inFlight_ = true;
    query = ++queriesSent_;
  }
  const auto sentAt = clock_();
  auto completion = [this, generation = queryGeneration_, prefetch, sentAt, query] {
    if (generation != queryGeneration_ || !statsCollector_) return;
    const auto at = clock_();
    std::unique_lock lock(answerMutex_);
    inFlight_ = false;
    answer_ =
        Answer{statsCollector_->received(), statsCollector_->sent(), statsCollector_->valid(), at};
    collecting_ = answer_.valid;
    latency_ = at - sentAt;
    ++answers_;
    answered_.notify_all();
    auto waiters = takeWaiters(query);
    // A reading held back for this answer takes it as its own, as it would one asked ahead.
    aheadAnswered_ = prefetch || !waiters.empty();
    const bool again = !waiters_.empty() && collecting_;
    lock.unlock();
    runAll(std::move(waiters));
    // Still waiting: a reading before a stop that asked while this query was on its way.
    if (again) sendQuery(/*prefetch=*/true, /*deferred=*/false);
  };
  if (deferred) {
    const std::uint64_t stops = stopsRequested_.load(std::memory_order_acquire);
    statsManager_->queryAllCountsIfWanted(std::move(completion), [this, stops] {
      return stopsRequested_.load(std::memory_order_acquire) == stops;
    });
  } else {
    statsManager_->queryAllCounts(std::move(completion));
  }
}

void SocketStats::waitForAnswer(std::unique_lock<std::mutex>& lock,
                                std::chrono::nanoseconds limit) {
  const std::uint64_t before = answers_;
  answered_.wait_for(lock, limit, [&] { return !inFlight_ || answers_ != before; });
}

int SocketStats::report(unsigned long long* received, unsigned long long* sent,
                        unsigned long long* age) {
  Answer now;
  {
    std::lock_guard lock(answerMutex_);
    now = answer_;
  }
  // A service may add to the totals between its answers; while the queue is free they are read
  // as they stand. While it is busy (a long answer on its way) the last answer's are used rather
  // than waiting for it.
  queue().trySync([&] {
    if (!statsCollector_) return;
    now.received = statsCollector_->received();
    now.sent = statsCollector_->sent();
    now.valid = statsCollector_->valid();
  });
  if (!now.valid) return -1;
  *received = now.received;
  *sent = now.sent;
  if (age != nullptr) {
    const auto since = clock_() - now.at;
    *age = static_cast<unsigned long long>(
        std::max<std::chrono::nanoseconds::rep>(0, std::chrono::nanoseconds(since).count()));
  }
  return 0;
}

void SocketStats::planAhead(std::chrono::steady_clock::time_point now) {
  // Readings closer than this are not a rhythm (a mode switch between two refreshes).
  constexpr std::chrono::milliseconds kShortestRhythm{500};
  constexpr std::chrono::milliseconds kMargin{15};
  const auto previous = lastReading_;
  lastReading_ = now;
  if (!previous) return;
  const auto interval = now - *previous;
  std::chrono::nanoseconds latency;
  {
    std::lock_guard lock(answerMutex_);
    latency = latency_;
  }
  if (latency < kAheadFrom || interval < kShortestRhythm) return;
  // Asked so that the answer comes a little before the next reading is due; a late reading
  // finds it older, which its age says.
  const auto lead = latency + latency / 4 + kMargin;
  if (lead >= interval) return;
  const auto when = std::chrono::steady_clock::now() + (interval - lead);
  const std::uint64_t plan = plans_.load(std::memory_order_acquire);
  queue().asyncAfter(when, [this, plan] {
    if (plans_.load(std::memory_order_acquire) != plan) return;
    if (!statsManager_ || !statsCollector_ || !statsCollector_->valid()) return;
    {
      std::lock_guard lock(answerMutex_);
      if (readingActive_ || inFlight_) return;
      // An answer a held reading is about to take (the queue ran this late, behind its dump):
      // a query now would only make that reading wait for it.
      if (aheadAnswered_ && clock_() - answer_.at <= kAheadStale) return;
    }
    sendQuery(/*prefetch=*/true, /*deferred=*/false);
  });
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
  {
    std::lock_guard lock(answerMutex_);
    answer_ = Answer{0, 0, true, clock_()};  // a new collector's zeros stand for now
    aheadAnswered_ = false;
    finalAnswered_ = false;
  }
  if (statsManager_) statsManager_->setDelegate(statsCollector_.get());
  // A manager that could not be made answers NO, as a message to nil would; the next call
  // sets up again because statsManager_ stays null.
  if (!statsManager_ || !statsManager_->addAllTCP() || !statsManager_->addAllUDP()) {
    statsCollector_->setValid(false);
    return false;
  }
  std::lock_guard lock(answerMutex_);
  collecting_ = true;
  return true;
}

void SocketStats::stopOnQueue() {
  ++queryGeneration_;
  if (statsManager_) statsManager_->invalidate();
  statsManager_.reset();
  statsCollector_.reset();
  std::unique_lock lock(answerMutex_);
  inFlight_ = false;
  aheadAnswered_ = false;
  collecting_ = false;
  latency_ = {};
  answered_.notify_all();
  auto waiters = takeWaiters(std::nullopt);
  finalAnswered_ = false;
  lock.unlock();
  runAll(std::move(waiters));
}

}  // namespace melvar::platform

namespace {

bool processCountsFresh(std::function<void()> ready);

melvar::platform::SocketStats& processSocketStats() {
  // Created on first use; the statistics queue then lives until the process exits.
  static melvar::platform::SocketStats stats(*melvar::host::services().statsRuntime);
  static const bool gated = (melvar::platform::setSocketFreshGate(processCountsFresh), true);
  static_cast<void>(gated);
  return stats;
}

bool processCountsFresh(std::function<void()> ready) {
  return processSocketStats().whenFresh(std::move(ready));
}

}  // namespace

extern "C" int melvar_socket_counters(unsigned long long* received, unsigned long long* sent,
                                      unsigned long long* age) {
  return processSocketStats().counters(received, sent, age);
}

extern "C" void melvar_socket_stop(void) {
  processSocketStats().stop();
}
