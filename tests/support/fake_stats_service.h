// A scripted statistics service that records what the collector asks of it.
#ifndef MELVAR_TESTS_SUPPORT_FAKE_STATS_SERVICE_H
#define MELVAR_TESTS_SUPPORT_FAKE_STATS_SERVICE_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/stats/stats_service.h"

namespace melvar::testing {

// Every call any fake object receives, in order, by method name.
using CallLog = std::vector<std::string>;

class FakeSnapshot final : public melvar::host::StatsSnapshot {
 public:
  // rx Wi-Fi, tx Wi-Fi, rx wired, tx wired, rx cellular, tx cellular.
  FakeSnapshot(CallLog& log, std::array<std::uint64_t, 6> counts, std::string missing = "")
      : log_(log), counts_(counts), missing_(std::move(missing)) {}
  bool respondsToSelector(std::string_view name) const override;
  // A snapshot that lacks a method stands for a class of its own.
  const void* snapshotClass() const override {
    static const int kComplete = 0;
    return missing_.empty() ? static_cast<const void*>(&kComplete) : this;
  }
  std::uint64_t rxWiFiBytes() const override { return read("rxWiFiBytes", 0); }
  std::uint64_t txWiFiBytes() const override { return read("txWiFiBytes", 1); }
  std::uint64_t rxWiredBytes() const override { return read("rxWiredBytes", 2); }
  std::uint64_t txWiredBytes() const override { return read("txWiredBytes", 3); }
  std::uint64_t rxCellularBytes() const override { return read("rxCellularBytes", 4); }
  std::uint64_t txCellularBytes() const override { return read("txCellularBytes", 5); }

 private:
  std::uint64_t read(const char* name, int index) const;
  CallLog& log_;
  std::array<std::uint64_t, 6> counts_;
  std::string missing_;
};

class FakeSource final : public melvar::host::StatsSource {
 public:
  explicit FakeSource(std::uint64_t id) : id_(id) {}
  void setDelegate(melvar::host::StatsSourceDelegate* delegate) override { delegate_ = delegate; }
  std::uint64_t sourceIdentifier() const override { return id_; }
  std::shared_ptr<const melvar::host::StatsSnapshot> currentSnapshot() const override {
    return snapshot_;
  }

  melvar::host::StatsSourceDelegate* delegate() const { return delegate_; }
  void setSnapshot(std::shared_ptr<const melvar::host::StatsSnapshot> s) {
    snapshot_ = std::move(s);
  }

 private:
  std::uint64_t id_;
  melvar::host::StatsSourceDelegate* delegate_ = nullptr;
  std::shared_ptr<const melvar::host::StatsSnapshot> snapshot_;
};

// Holds every query completion until the test runs it. Its script methods must run on the queue
// the manager was made with, as the real service's deliveries do.
class FakeManager;
// Answers query `index` of `manager`: reports counts as the service would, before the completion.
using FakeAnswer = std::function<void(FakeManager& manager, std::size_t index)>;

class FakeManager final : public melvar::host::StatsManager {
 public:
  FakeManager(CallLog& log, bool tcpAnswer, bool udpAnswer,
              melvar::host::SerialQueue* queue = nullptr, FakeAnswer answer = {},
              bool answerOnWorker = false)
      : log_(log),
        tcpAnswer_(tcpAnswer),
        udpAnswer_(udpAnswer),
        queue_(queue),
        answer_(std::move(answer)),
        answerOnWorker_(answerOnWorker) {}
  void setDelegate(melvar::host::StatsManagerDelegate* delegate) override;
  bool addAllTCP() override;
  bool addAllUDP() override;
  void queryAllCounts(std::function<void()> completion) override;
  // Logged as queryAllCounts:, which it is; `wanted` is kept beside the completion.
  void queryAllCountsIfWanted(std::function<void()> completion,
                              std::function<bool()> wanted) override;
  void invalidate() override;

  void addSource(std::uint64_t id);
  // rx and tx are wired counts; a missing method or a null snapshot can be scripted instead.
  void reportCounts(std::uint64_t id, std::uint64_t rx, std::uint64_t tx);
  void reportSnapshot(std::uint64_t id,
                      std::shared_ptr<const melvar::host::StatsSnapshot> snapshot);
  void removeSource(std::uint64_t id,
                    std::shared_ptr<const melvar::host::StatsSnapshot> final = nullptr);
  void runCompletion(std::size_t index);
  std::size_t completions() const { return completions_.size(); }
  // What the caller said, when the query was sent, about still wanting its answer; null for a
  // query sent without saying.
  const std::function<bool()>& wanted(std::size_t index) const { return wanted_.at(index); }
  CallLog& log() { return log_; }

 private:
  CallLog& log_;
  bool tcpAnswer_;
  bool udpAnswer_;
  melvar::host::SerialQueue* queue_;
  FakeAnswer answer_;
  bool answerOnWorker_;
  melvar::host::StatsManagerDelegate* delegate_ = nullptr;
  std::map<std::uint64_t, std::unique_ptr<FakeSource>> sources_;
  std::vector<std::function<void()>> completions_;
  std::vector<std::function<bool()>> wanted_;  // one per query, beside its completion
};

struct FakeServiceScript {
  bool frameworkLoads = true;
  bool classPresent = true;
  std::string missingManagerMethod = "";
  bool managerIsNull = false;
  bool tcpAnswer = true;
  bool udpAnswer = true;
  // When set, every query is answered by it and then completed: within the request, or on the
  // queue's worker after it.
  FakeAnswer answer = {};
  bool answerOnWorker = false;
};

class FakeRuntime final : public melvar::host::StatsRuntime {
 public:
  explicit FakeRuntime(FakeServiceScript script = {}) : script(std::move(script)) {}
  melvar::host::FrameworkHandle loadFramework(const std::string& path, int flags) override;
  std::shared_ptr<melvar::host::StatsClass> classNamed(std::string_view name) override;

  FakeServiceScript script;
  CallLog log;
  std::vector<std::shared_ptr<FakeManager>> managers;  // every manager made, newest last
  std::vector<std::string> queueLabels;                // the queue each was made with
  int loadFlags = 0;
};

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_FAKE_STATS_SERVICE_H
