// Serial work queues and one-time initialisation, the dispatch primitives the statistics service
// runs on.
#ifndef VOSTREL_PLATFORM_HOST_STATS_SERIAL_QUEUE_H
#define VOSTREL_PLATFORM_HOST_STATS_SERIAL_QUEUE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vostrel::host {

// One worker thread runs the submitted blocks one at a time, in submission order.
//
// `sync` from the queue's own worker runs the block in place instead of waiting on itself, so it
// cannot deadlock; nothing that runs on the statistics queue calls back into the boundary
// functions, so that path exists only as a guard.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs the blocks already submitted, then ends the worker.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> block);
  void sync(const std::function<void()>& block);
  // True when called from a block that this queue is running.
  bool isCurrent() const;

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> blocks_;
  bool stopping_ = false;
  std::thread worker_;  // last: it starts once everything above exists
};

// One-time initialisation, safe from any thread: `block` runs exactly once per flag.
using OnceFlag = std::once_flag;
template <typename Block>
void dispatchOnce(OnceFlag& flag, Block&& block) {
  std::call_once(flag, std::forward<Block>(block));
}

}  // namespace vostrel::host

#endif
