// The statistics queue's dispatch primitives.
#include "platform/host/stats/serial_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace melvar::host {
namespace {

TEST(SerialQueueTest, RunsBlocksOneAtATimeInSubmissionOrder) {
  std::vector<int> order;  // unguarded on purpose: only the queue's blocks touch it
  {
    SerialQueue queue("order");
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 200; ++i) {
      auto block = [&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        running.fetch_sub(1);
      };
      if (i % 3 == 0) {
        queue.sync(block);
      } else {
        queue.async(block);
      }
    }
    queue.sync([&] { EXPECT_FALSE(overlapped); });
  }
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueueTest, SyncFromManyThreadsSeesEveryEarlierWrite) {
  SerialQueue queue("threads");
  long total = 0;  // touched only on the queue
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) queue.sync([&] { ++total; });
    });
  }
  for (auto& thread : threads) thread.join();
  long seen = 0;
  queue.sync([&] { seen = total; });
  EXPECT_EQ(seen, 2000);
}

TEST(SerialQueueTest, SyncFromTheQueueItselfRunsInPlace) {
  SerialQueue queue("nested");
  bool inner = false;
  bool current = false;
  queue.sync([&] {
    queue.sync([&] {
      inner = true;
      current = queue.isCurrent();
    });
  });
  EXPECT_TRUE(inner);
  EXPECT_TRUE(current);
  EXPECT_FALSE(queue.isCurrent());
}

// An idle queue lends its turn to the caller (no wake-up of the worker); a busy one makes the
// caller wait behind what was queued before, and never runs two blocks at once.
TEST(SerialQueueTest, SyncRunsOnTheCallerOnlyWhenTheQueueIsIdle) {
  SerialQueue queue("turns");
  std::thread::id ranOn;
  bool current = false;
  queue.sync([&] {
    ranOn = std::this_thread::get_id();
    current = queue.isCurrent();
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(current);

  std::mutex gate;
  std::unique_lock held(gate);
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  queue.async([&] {
    running.fetch_add(1);
    std::lock_guard wait(gate);  // held until the test lets go
    order.push_back(1);
    running.fetch_sub(1);
  });
  std::thread caller([&] {
    queue.sync([&] {
      overlapped = running.load() != 0;
      order.push_back(2);
    });
  });
  held.unlock();
  caller.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueueTest, DestructionRunsWhatWasQueued) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue("drain");
    for (int i = 0; i < 50; ++i) queue.async([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 50);
}

// A deferred block keeps its place in the order. What starts it early is a block queued behind
// it or the queue's end, never the delay: an hour is used so that waiting it out would hang.
TEST(SerialQueueTest, DeferredBlockStartsWhenAnotherIsQueuedOrTheQueueEnds) {
  using std::chrono::hours;
  std::vector<int> order;  // touched only on the queue, then after it ended
  {
    SerialQueue queue("deferred");
    queue.asyncDeferred(hours(1), [&] { order.push_back(1); });
    queue.sync([&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    queue.asyncDeferred(hours(1), [&] { order.push_back(3); });
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueueTest, DeferredBlockAloneRunsAfterItsDelay) {
  SerialQueue queue("deferred alone");
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  queue.asyncDeferred(std::chrono::milliseconds(1), [&] {
    std::lock_guard lock(mutex);
    done = true;
    ran.notify_one();
  });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(ran.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
}

// A watched descriptor is read on the queue as soon as data arrives, in between blocks, without
// anyone submitting work; once unwatched, nothing reads it any more.
TEST(SerialQueueTest, WatchedDescriptorIsReadOnTheQueueAsDataArrives) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  SerialQueue queue("watch");
  std::mutex mutex;
  std::condition_variable changed;
  std::string got;  // written on the queue only
  bool onQueue = true;
  queue.sync([&] {
    queue.watchReadable(fds[0], [&] {
      char buffer[64];
      ssize_t n;
      while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex);
        got.append(buffer, static_cast<std::size_t>(n));
        onQueue = onQueue && queue.isCurrent();
        changed.notify_all();
      }
    });
  });
  std::string expected;
  for (const char* part : {"ab", "cd"}) {
    ASSERT_EQ(write(fds[1], part, 2), 2);
    expected += part;
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return got == expected; }));
  }
  queue.sync([&] { queue.unwatch(fds[0]); });
  ASSERT_EQ(write(fds[1], "ef", 2), 2);
  queue.sync([] {});
  char rest[4];
  EXPECT_EQ(read(fds[0], rest, sizeof rest), 2);  // still there: nobody read it
  std::lock_guard lock(mutex);
  EXPECT_EQ(got, "abcd");
  EXPECT_TRUE(onQueue);
  close(fds[0]);
  close(fds[1]);
}

// Work planned for later holds nothing up: blocks submitted after it run first, a sync runs in
// place, and the planned block runs once its time comes; one not yet due when the queue ends is
// dropped. trySync never waits for a running block.
TEST(SerialQueueTest, PlannedBlocksRunWhenDueWithoutHoldingOthersBack) {
  std::vector<int> order;
  std::mutex mutex;
  std::condition_variable changed;
  bool dropped = true;
  {
    SerialQueue queue("planned");
    queue.asyncAfter(std::chrono::steady_clock::now() + std::chrono::hours(1),
                     [&] { dropped = false; });
    queue.asyncAfter(std::chrono::steady_clock::now() + std::chrono::milliseconds(50), [&] {
      std::lock_guard lock(mutex);
      order.push_back(2);
      changed.notify_all();
    });
    queue.async([&] {
      std::lock_guard lock(mutex);
      order.push_back(1);
    });
    queue.sync([&] {
      std::lock_guard lock(mutex);
      order.push_back(0);
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 0, 2}));
    lock.unlock();

    std::promise<void> started, release;
    queue.async([&] {
      started.set_value();
      release.get_future().wait();
    });
    started.get_future().wait();
    bool ran = false;
    EXPECT_FALSE(queue.trySync([&] { ran = true; }));
    EXPECT_FALSE(ran);
    release.set_value();
    queue.sync([] {});
    // Idle again, it runs the block here as its own; the worker may still hold the turn a
    // moment for its own bookkeeping after the block it ran.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool tookIt = false;
    while (!tookIt && std::chrono::steady_clock::now() < deadline) {
      tookIt = queue.trySync([&] { ran = queue.isCurrent(); });
      if (!tookIt) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(tookIt);
    EXPECT_TRUE(ran);
  }
  EXPECT_TRUE(dropped);
}

TEST(DispatchOnceTest, RunsOnceAcrossThreads) {
  OnceFlag flag;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] { dispatchOnce(flag, [&] { runs.fetch_add(1); }); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace melvar::host
