// The run loop's sleep with the standard library alone: a condition variable.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/host/app/run_loop.h"

namespace melvar::host {
namespace {

class ConditionWakeup final : public Wakeup {
 public:
  void wait(double seconds) override {
    std::unique_lock lock(mutex_);
    // Far enough that it never comes, near enough that the deadline cannot overflow.
    const double limit = seconds < 1e7 ? (seconds > 0 ? seconds : 0) : 1e7;
    changed_.wait_for(lock, std::chrono::duration<double>(limit), [this] { return signalled_; });
    signalled_ = false;
  }

  void signal() override {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    changed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

// Static initialisation runs on the thread that starts the program.
const std::thread::id mainThread = std::this_thread::get_id();

}  // namespace

std::unique_ptr<Wakeup> makeWakeup(bool) {
  return std::make_unique<ConditionWakeup>();
}

bool RunLoop::isMainThread() {
  return std::this_thread::get_id() == mainThread;
}

}  // namespace melvar::host
