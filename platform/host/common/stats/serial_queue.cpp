#include "platform/host/stats/serial_queue.h"

#include <utility>

namespace melvar::host {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::async(std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back(Entry{std::move(block), {}});
  }
  wake_.notify_one();
}

void SerialQueue::asyncDeferred(std::chrono::steady_clock::duration delay,
                                std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back(Entry{std::move(block), std::chrono::steady_clock::now() + delay});
  }
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& block) {
  if (isCurrent()) {
    block();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  async([&] {
    block();
    // Signal under the lock: the waiter owns these locals and may return as soon as it sees done.
    std::lock_guard lock(doneMutex);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const {
  return std::this_thread::get_id() == worker_.get_id();
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> block;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
      if (blocks_.empty()) return;  // stopping, and everything submitted has run
      const auto notBefore = blocks_.front().notBefore;
      if (notBefore != std::chrono::steady_clock::time_point{}) {
        wake_.wait_until(lock, notBefore, [this] { return stopping_ || blocks_.size() > 1; });
      }
      block = std::move(blocks_.front().block);
      blocks_.pop_front();
    }
    block();
  }
}

}  // namespace melvar::host
