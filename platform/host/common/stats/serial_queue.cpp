#include "platform/host/stats/serial_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace melvar::host {
namespace {

// The queue whose block this thread is running, if any.
thread_local const SerialQueue* runningQueue = nullptr;

class Running {
 public:
  explicit Running(const SerialQueue* queue) : saved_(runningQueue) { runningQueue = queue; }
  ~Running() { runningQueue = saved_; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  const SerialQueue* saved_;
};

// Both ends non-blocking and closed on exec: a full pipe already means "wake up", and an empty
// one must not hold the worker when it drains it. Plain POSIX, so every host shares it.
void openWakePipe(int& readEnd, int& writeEnd) {
  int ends[2];
  if (pipe(ends) != 0) return;
  for (int end : ends) {
    fcntl(end, F_SETFD, fcntl(end, F_GETFD) | FD_CLOEXEC);
    fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
  }
  readEnd = ends[0];
  writeEnd = ends[1];
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  openWakePipe(wakeRead_, wakeWrite_);
  worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (worker_.joinable()) worker_.join();
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

void SerialQueue::wakeWorker() {
  // Work submitted from the queue's own turn needs no wake-up now: the worker looks for work
  // before it sleeps, and a caller of `sync` wakes it once, after handing the turn back (the
  // worker would otherwise wake only to wait for the turn).
  if (isCurrent()) {
    wakeAfterTurn_ = true;
    return;
  }
  wake();
}

void SerialQueue::wake() {
  const char one = 1;
  // A full pipe already wakes the worker; nothing else can go wrong with it.
  [[maybe_unused]] const ssize_t written = write(wakeWrite_, &one, sizeof one);
}

void SerialQueue::async(std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back(Entry{std::move(block), {}});
  }
  wakeWorker();
}

void SerialQueue::asyncDeferred(std::chrono::steady_clock::duration delay,
                                std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back(Entry{std::move(block), std::chrono::steady_clock::now() + delay});
  }
  wakeWorker();
}

void SerialQueue::asyncAfter(std::chrono::steady_clock::time_point when,
                             std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    timed_.push_back(Timed{when, std::move(block)});
  }
  wakeWorker();  // the worker may be sleeping past `when`
}

void SerialQueue::sync(const std::function<void()>& block) {
  if (isCurrent()) {
    block();
    return;
  }
  // With the turn, nothing the worker runs can overlap; with nothing queued, nothing submitted
  // before this block is still waiting, so running it here keeps the order.
  if (std::unique_lock turn(turn_); runInlineIfIdle(turn, block)) return;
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

bool SerialQueue::trySync(const std::function<void()>& block) {
  if (isCurrent()) {
    block();
    return true;
  }
  std::unique_lock turn(turn_, std::try_to_lock);
  return turn.owns_lock() && runInlineIfIdle(turn, block);
}

bool SerialQueue::runInlineIfIdle(std::unique_lock<std::mutex>& turn,
                                  const std::function<void()>& block) {
  {
    std::lock_guard lock(mutex_);
    if (!blocks_.empty() || stopping_) return false;
  }
  {
    Running running(this);
    wakeAfterTurn_ = false;
    block();
  }
  // Wake the worker only once the turn is back, or it would wake just to wait for it.
  const bool wakeNow = wakeAfterTurn_;
  turn.unlock();
  if (wakeNow) wake();
  return true;
}

bool SerialQueue::isCurrent() const {
  return runningQueue == this;
}

void SerialQueue::watchReadable(int fd, std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
    watches_.push_back(Watch{fd, std::make_shared<std::function<void()>>(std::move(handler))});
  }
  wakeWorker();  // the worker may be waiting without this descriptor
}

void SerialQueue::unwatch(int fd) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
  }
  wakeWorker();
}

void SerialQueue::run() {
  std::vector<pollfd> waitFor;
  std::vector<Watch> watched;
  for (;;) {
    std::function<void()> block;
    int timeout = -1;  // nothing due: sleep until a block, a descriptor or the end
    std::unique_lock turn(turn_);
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      // What has come due joins the line, behind what was queued before it.
      for (auto t = timed_.begin(); t != timed_.end();) {
        if (t->when <= now || stopping_) {
          if (!stopping_) blocks_.push_back(Entry{std::move(t->block), {}});
          t = timed_.erase(t);
        } else {
          ++t;
        }
      }
      for (const Timed& t : timed_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.when - now);
        const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, left.count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      if (!blocks_.empty()) {
        const auto notBefore = blocks_.front().notBefore;
        if (notBefore == std::chrono::steady_clock::time_point{} || stopping_ ||
            blocks_.size() > 1 || notBefore <= now) {
          block = std::move(blocks_.front().block);
          blocks_.pop_front();
        } else {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(notBefore - now);
          const int ms = static_cast<int>(left.count());
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
      } else if (stopping_) {
        return;  // everything submitted has run
      }
      watched = watches_;
    }
    if (block) {
      Running running(this);
      block();
      wakeAfterTurn_ = false;  // the next pass looks for work anyway
      continue;
    }
    turn.unlock();
    waitFor.assign(1, pollfd{wakeRead_, POLLIN, 0});
    for (const Watch& w : watched) waitFor.push_back(pollfd{w.fd, POLLIN, 0});
    if (poll(waitFor.data(), waitFor.size(), timeout) <= 0) continue;
    turn.lock();
    Running running(this);
    if (waitFor[0].revents != 0) {
      // A short read emptied the pipe; only a full one needs another look.
      char drained[64];
      while (read(wakeRead_, drained, sizeof drained) == static_cast<ssize_t>(sizeof drained)) {
      }
    }
    for (std::size_t i = 1; i < waitFor.size(); ++i) {
      if (waitFor[i].revents == 0) continue;
      // Still watched? A block that ran since the copy may have let the descriptor go.
      std::shared_ptr<std::function<void()>> handler;
      {
        std::lock_guard lock(mutex_);
        for (const Watch& w : watches_) {
          if (w.fd == waitFor[i].fd) handler = w.handler;
        }
      }
      if (handler) (*handler)();
    }
    wakeAfterTurn_ = false;
  }
}

}  // namespace melvar::host
