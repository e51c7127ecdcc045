// Serial work queues and one-time initialisation, the dispatch primitives the statistics service
// runs on.
#ifndef MELVAR_PLATFORM_HOST_STATS_SERIAL_QUEUE_H
#define MELVAR_PLATFORM_HOST_STATS_SERIAL_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace melvar::host {

// One worker thread runs the submitted blocks one at a time, in submission order.
//
// `sync` on a queue with nothing queued runs the block on the calling thread once the block the
// worker may be running has ended, as a serial dispatch queue does: it holds the queue's turn
// meanwhile, so the worker starts nothing else, and the caller needs no wake-up of the worker.
// Otherwise the block waits for its turn on the worker. `sync` from a block the queue is running
// runs it in place instead of waiting on itself, so it cannot deadlock; nothing that runs on the
// statistics queue calls back into the boundary functions, so that path exists only as a guard.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs the blocks already submitted, then ends the worker.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> block);
  // Like async, in the same order, but while nothing else is queued behind it the block waits up
  // to `delay` before it starts: a block submitted after it, or the queue's end, starts it at
  // once. For work whose result may be thrown away by what the caller does next.
  void asyncDeferred(std::chrono::steady_clock::duration delay, std::function<void()> block);
  // Runs `block` once `when` has come, after the blocks queued by then; blocks submitted meanwhile
  // do not wait for it. A block not yet due when the queue ends is dropped: this is for work
  // ahead of time, which nobody waits for.
  void asyncAfter(std::chrono::steady_clock::time_point when, std::function<void()> block);
  void sync(const std::function<void()>& block);
  // Runs `block` as `sync` does when it can start at once (nothing queued, no block running) and
  // answers true; otherwise answers false at once, without running it.
  bool trySync(const std::function<void()>& block);
  // True when called from a block that this queue is running (on its worker or in a `sync`).
  bool isCurrent() const;

  // Runs `handler` on the queue whenever `fd` has something to read, until unwatched. The worker
  // waits for the descriptors together with its blocks, so it still sleeps while nothing comes.
  // The handler must read until nothing is left (the wait is level-triggered). One handler per
  // descriptor; unwatch before the descriptor is closed.
  void watchReadable(int fd, std::function<void()> handler);
  void unwatch(int fd);

 private:
  void run();
  void wake();
  void wakeWorker();
  // With the turn held in `turn` and nothing queued, runs `block` here, hands the turn back and
  // answers true; otherwise answers false and leaves the turn to the caller.
  bool runInlineIfIdle(std::unique_lock<std::mutex>& turn, const std::function<void()>& block);

  std::string label_;
  // Held by whoever runs the queue's work: the worker for a block or a descriptor's handler, a
  // caller of `sync` for its block. Taken before mutex_, never after.
  std::mutex turn_;
  bool wakeAfterTurn_ = false;  // guarded by turn_
  std::mutex mutex_;
  // A pipe whose read end is readable while blocks are queued or the end is asked for.
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  struct Watch {
    int fd;
    std::shared_ptr<std::function<void()>> handler;
  };
  std::vector<Watch> watches_;
  struct Entry {
    std::function<void()> block;
    std::chrono::steady_clock::time_point notBefore;  // while it is the last one queued
  };
  std::deque<Entry> blocks_;
  struct Timed {
    std::chrono::steady_clock::time_point when;
    std::function<void()> block;
  };
  std::vector<Timed> timed_;  // not yet due, in no particular order
  bool stopping_ = false;
  std::thread worker_;  // last: it starts once everything above exists
};

// One-time initialisation, safe from any thread: `block` runs exactly once per flag.
using OnceFlag = std::once_flag;
template <typename Block>
void dispatchOnce(OnceFlag& flag, Block&& block) {
  std::call_once(flag, std::forward<Block>(block));
}

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_STATS_SERIAL_QUEUE_H
