/*
 * Plays the statistics service from a script and writes the calls it receives into one log, so a
 * test can check their order across objects. The runtime gives out a class object, which makes
 * managers that the runtime also keeps for the test to drive. A manager stores each query's
 * completion; either the test runs it later or the scripted answer reports counts and then
 * completes it. Class objects and managers hold references into the runtime, so the runtime must
 * outlive them.
 */
#include "tests/support/fake_stats_service.h"

#include <stdexcept>

namespace melvar::testing {

bool FakeSnapshot::respondsToSelector(std::string_view name) const {
  log_.push_back("respondsToSelector:" + std::string(name));
  return name != missing_;
}

// The throw comes before the log entry, so calling a method the snapshot was told to lack fails
// the test loudly and never shows up as a call made.
std::uint64_t FakeSnapshot::read(const char* name, int index) const {
  if (name == missing_) throw std::logic_error(std::string("called missing ") + name);
  log_.push_back(name);
  return counts_[index];
}

void FakeManager::setDelegate(melvar::host::StatsManagerDelegate* delegate) {
  log_.push_back("setDelegate:");
  delegate_ = delegate;
}

bool FakeManager::addAllTCP() {
  log_.push_back("addAllTCP:");
  return tcpAnswer_;
}

bool FakeManager::addAllUDP() {
  log_.push_back("addAllUDP:");
  return udpAnswer_;
}

void FakeManager::queryAllCounts(std::function<void()> completion) {
  // The null `wanted` keeps both vectors the same length, so one query index is valid in each.
  queryAllCountsIfWanted(std::move(completion), nullptr);
}

void FakeManager::queryAllCountsIfWanted(std::function<void()> completion,
                                         std::function<bool()> wanted) {
  log_.push_back("queryAllCounts:");
  completions_.push_back(std::move(completion));
  wanted_.push_back(std::move(wanted));
  // With no scripted answer the completion just waits for runCompletion.
  if (!answer_) return;
  // Captures the position, not a reference, because later queries can make the vector move its
  // elements. The third query gets index 2.
  auto run = [this, index = completions_.size() - 1] {
    answer_(*this, index);
    completions_.at(index)();
  };
  if (answerOnWorker_ && queue_ != nullptr) {
    queue_->async(run);
  } else {
    // Here the answer and the completion both finish before the query call returns, so the caller
    // must cope with being called back from inside its own request.
    run();
  }
}

void FakeManager::invalidate() {
  log_.push_back("invalidate");
}

void FakeManager::addSource(std::uint64_t id) {
  // Adding an id that is already there destroys the old source. The new one is stored before the
  // delegate hears of it, with no snapshot yet and no delegate of its own.
  auto& source = sources_[id];
  source = std::make_unique<FakeSource>(id);
  if (delegate_) delegate_->statisticsManagerDidAddSource(*this, *source);
}

void FakeManager::reportCounts(std::uint64_t id, std::uint64_t rx, std::uint64_t tx) {
  reportSnapshot(
      id, std::make_shared<FakeSnapshot>(log_, std::array<std::uint64_t, 6>{0, 0, rx, tx, 0, 0}));
}

void FakeManager::reportSnapshot(std::uint64_t id,
                                 std::shared_ptr<const melvar::host::StatsSnapshot> snapshot) {
  FakeSource& source = *sources_.at(id);
  // Set before the callback, so a delegate that asks for currentSnapshot sees the new counts. An
  // unknown id throws from at() above.
  source.setSnapshot(std::move(snapshot));
  if (source.delegate()) source.delegate()->sourceDidReceiveCounts(source);
}

void FakeManager::removeSource(std::uint64_t id,
                               std::shared_ptr<const melvar::host::StatsSnapshot> final) {
  const auto found = sources_.find(id);
  // Without a final snapshot the source keeps its last one. The id must be one that was added.
  if (final) found->second->setSnapshot(std::move(final));
  if (delegate_) delegate_->statisticsManagerDidRemoveSource(*this, *found->second);
  // Erased last, since the delegate is handed a reference to the source during the callback.
  sources_.erase(found);
}

void FakeManager::runCompletion(std::size_t index) {
  // The completion stays stored, so a test can run the same one twice; an index out of range
  // throws.
  completions_.at(index)();
}

namespace {

class FakeClass final : public melvar::host::StatsClass {
 public:
  explicit FakeClass(FakeRuntime& runtime) : runtime_(runtime) {}
  bool instancesRespondToSelector(std::string_view name) const override {
    runtime_.log.push_back("instancesRespondToSelector:" + std::string(name));
    return name != runtime_.script.missingManagerMethod;
  }
  std::shared_ptr<melvar::host::StatsManager> initWithQueue(
      melvar::host::SerialQueue& queue) override {
    runtime_.log.push_back("initWithQueue:");
    // Logged before the null case, so a test sees the attempt and its queue even when no manager
    // results.
    runtime_.queueLabels.push_back(queue.label());
    if (runtime_.script.managerIsNull) return nullptr;
    auto manager = std::make_shared<FakeManager>(
        runtime_.log, runtime_.script.tcpAnswer, runtime_.script.udpAnswer, &queue,
        runtime_.script.answer, runtime_.script.answerOnWorker);
    // The shared ownership lets a test go on driving a manager after the collector has dropped it.
    runtime_.managers.push_back(manager);
    return manager;
  }

 private:
  FakeRuntime& runtime_;
};

}  // namespace

melvar::host::FrameworkHandle FakeRuntime::loadFramework(const std::string& path, int flags) {
  log.push_back("load " + path);
  loadFlags = flags;
  if (!script.frameworkLoads) return nullptr;
  static const int kHandle = 0;
  // Callers need only a non-null handle; it points at a static, so the deleter has nothing to
  // free.
  return melvar::host::FrameworkHandle(&kHandle, [](const void*) {});
}

std::shared_ptr<melvar::host::StatsClass> FakeRuntime::classNamed(std::string_view name) {
  log.push_back("class " + std::string(name));
  if (!script.classPresent || name != "NWStatisticsManager") return nullptr;
  return std::make_shared<FakeClass>(*this);
}

}  // namespace melvar::testing
