#include "platform/host/app/run_loop.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/host/services.h"

namespace melvar::host {
namespace {

// Below this a repeating timer would spin the loop.
constexpr double kMinimumInterval = 0.0001;

}  // namespace

Timer::Timer(double interval, bool repeats)
    : interval_(std::isfinite(interval) && interval > kMinimumInterval ? interval
                                                                       : kMinimumInterval),
      repeats_(repeats) {}

std::shared_ptr<Timer> Timer::make(double interval, Responder* target, std::string selector,
                                   bool repeats) {
  auto timer = std::make_shared<Timer>(interval, repeats);
  timer->target_ = target;
  timer->selector_ = std::move(selector);
  return timer;
}

std::shared_ptr<Timer> Timer::make(double interval, Callback callback, bool repeats) {
  auto timer = std::make_shared<Timer>(interval, repeats);
  timer->callback_ = std::move(callback);
  return timer;
}

void Timer::fire() {
  if (!valid_) return;
  if (!repeats_) valid_ = false;
  if (callback_) {
    callback_(*this);
  } else if (target_ != nullptr) {
    target_->perform(selector_, this);
  }
}

RunLoop::RunLoop(Clock clock) : RunLoop(std::move(clock), false) {}

RunLoop::RunLoop(Clock clock, bool mainLoop)
    : clock_(std::move(clock)), wakeup_(makeWakeup(mainLoop)) {}

RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
  static RunLoop loop({}, true);
  return loop;
}

double RunLoop::now() const {
  return clock_ ? clock_() : services().uptime();
}

void RunLoop::addTimer(std::shared_ptr<Timer> timer, RunLoopMode mode) {
  if (!timer || !timer->isValid()) return;
  timer->mode_ = mode;
  timer->fireDate_ = now() + timer->interval_;
  if (std::find(timers_.begin(), timers_.end(), timer) == timers_.end()) {
    timers_.push_back(std::move(timer));
  }
}

void RunLoop::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  if (running_.load(std::memory_order_relaxed) != std::this_thread::get_id()) wakeup_->signal();
}

void RunLoop::addWakeHook(std::function<void()> hook) {
  wakeHooks_.push_back(std::move(hook));
}

void RunLoop::addPeriodicCheck(double interval, std::function<void()> check, double tolerance) {
  checks_.push_back(Check{interval, tolerance > 0 ? tolerance : 0, now(), std::move(check)});
}

void RunLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  wakeup_->signal();
}

bool RunLoop::firesInCurrentMode(const Timer& timer) const {
  return timer.mode_ == RunLoopMode::Common || timer.mode_ == currentMode_;
}

std::vector<std::shared_ptr<Timer>> RunLoop::timers() const {
  std::vector<std::shared_ptr<Timer>> valid;
  for (const auto& timer : timers_) {
    if (timer->isValid()) valid.push_back(timer);
  }
  return valid;
}

std::optional<double> RunLoop::nextWait() const {
  // A timer may fire anywhere from its fire date to the end of its tolerance. It fires at its
  // fire date, unless waiting, within its tolerance, lets later timers fire in the same wake-up:
  // then the loop wakes at the latest fire date that still lies within the tolerance of every
  // timer due by then. Waking later than that, to the end of the tolerance every time, would make
  // every firing late. Timers keep their grid, so the shared wake-up never drifts.
  //
  // Yielding timers take no part in that choice: a refresh must not wait for a bus retry that
  // happens to fall inside its tolerance. They ride on whatever wake-up comes first and ask for
  // one of their own only at the end of their tolerance.
  const double t = now();
  auto firing = [this](const Timer& timer) {
    return timer.isValid() && firesInCurrentMode(timer) && timer.fireDate_.has_value();
  };
  std::optional<double> deadline;
  for (const auto& candidate : timers_) {
    if (!firing(*candidate) || candidate->yields_) continue;
    const double start = *candidate->fireDate_;
    double latest = std::numeric_limits<double>::infinity();  // for every timer due by `start`
    for (const auto& other : timers_) {
      if (firing(*other) && !other->yields_ && *other->fireDate_ <= start) {
        latest = std::min(latest, *other->fireDate_ + other->tolerance_);
      }
    }
    if (start <= latest && (!deadline || start > *deadline)) deadline = start;
  }
  auto atTheLatest = [&deadline](double due) {
    if (!deadline || due < *deadline) deadline = due;
  };
  for (const auto& timer : timers_) {
    if (firing(*timer) && timer->yields_) atTheLatest(*timer->fireDate_ + timer->tolerance_);
  }
  // A check never holds a timer back either: it runs in any wake-up once due, and wakes the loop
  // by itself only when its tolerance has run out without one.
  for (const auto& check : checks_) atTheLatest(check.last + check.interval + check.tolerance);
  if (!deadline) return std::nullopt;
  return std::max(0.0, *deadline - t);
}

void RunLoop::addWaitHook(std::function<void()> hook) {
  waitHooks_.push_back(std::move(hook));
}

void RunLoop::runOnce(double maxWait) {
  double wait = std::max(0.0, maxWait);
  if (auto next = nextWait()) wait = std::min(wait, *next);
  for (auto& hook : waitHooks_) hook();
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending = !tasks_.empty() || stopRequested_;
  }
  // The wait is looked at in every wake-up, as the events of the system's libraries are handled
  // there; with work already waiting it only takes what is ready.
  wakeup_->wait(pending ? 0 : wait);
  running_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  for (auto& hook : wakeHooks_) hook();
  runChecks();
  runTasks();
  fireTimers();
  // What the timers posted (a refresh hands back its title this way) runs in this wake-up: left
  // for the next one, it would cost one more look at the wait that finds nothing. Only what is
  // there now, so a task that posts itself again cannot keep the loop here.
  runTasks();
  running_.store(std::thread::id{}, std::memory_order_relaxed);
}

void RunLoop::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopRequested_) {
        stopRequested_ = false;
        return;
      }
    }
    runOnce(std::numeric_limits<double>::infinity());
  }
}

void RunLoop::runChecks() {
  const double t = now();
  for (auto& check : checks_) {
    if (t - check.last >= check.interval) {
      check.last = t;
      check.run();
    }
  }
}

void RunLoop::runTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

void RunLoop::fireTimers() {
  const double t = now();
  std::vector<std::shared_ptr<Timer>> due;
  for (const auto& timer : timers_) {
    if (timer->isValid() && firesInCurrentMode(*timer) && timer->fireDate_ &&
        *timer->fireDate_ <= t) {
      due.push_back(timer);
    }
  }
  for (auto& timer : due) {
    // An earlier timer's action may have invalidated or rescheduled this one.
    if (!timer->isValid() || !timer->fireDate_ || *timer->fireDate_ > t) continue;
    if (timer->repeats_) {
      // Missed firings are skipped, not caught up: the next one keeps the original phase.
      const double behind = t - *timer->fireDate_;
      *timer->fireDate_ += (std::floor(behind / timer->interval_) + 1) * timer->interval_;
    }
    timer->fire();
  }
  std::erase_if(timers_, [](const auto& timer) { return !timer->isValid(); });
}

}  // namespace melvar::host
