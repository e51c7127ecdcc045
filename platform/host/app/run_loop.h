// The main thread's event loop: repeating timers with tolerance, and a task list that any
// thread may post to. Between wake-ups it sleeps in the host's Wakeup.
#ifndef MELVAR_PLATFORM_HOST_APP_RUN_LOOP_H
#define MELVAR_PLATFORM_HOST_APP_RUN_LOOP_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/app/object.h"

namespace melvar::host {

enum class RunLoopMode { Default, EventTracking, ModalPanel, Common };

class RunLoop;

// How a loop sleeps until it is woken or its time is up. Each host provides one (makeWakeup).
class Wakeup {
 public:
  virtual ~Wakeup() = default;
  // Returns after about `seconds` (rounded up; a huge value or infinity waits for a signal),
  // or as soon as signal() is called; a signal given while nobody waits ends the next wait at
  // once. Never throws.
  virtual void wait(double seconds) = 0;
  // Any thread, never blocks.
  virtual void signal() = 0;
};
// `mainLoop`: the wakeup of the process's main loop, which waits in the event context that the
// system's libraries dispatch on (Linux: GLib's default main context, so GDBus and GTK run inside
// the loop's one wait); any other loop's waits in one of its own.
std::unique_ptr<Wakeup> makeWakeup(bool mainLoop);

class Timer : public Object {
 public:
  using Callback = std::function<void(Timer&)>;

  // Sends `selector` to `target` each time it fires (the target is not owned).
  static std::shared_ptr<Timer> make(double interval, Responder* target, std::string selector,
                                     bool repeats);
  static std::shared_ptr<Timer> make(double interval, Callback callback, bool repeats);

  double timeInterval() const { return interval_; }
  double tolerance() const { return tolerance_; }
  void setTolerance(double tolerance) { tolerance_ = tolerance < 0 ? 0 : tolerance; }
  // A yielding timer (a retry, a deferred save) never makes another timer late: once due it
  // fires in the next wake-up the loop makes for anything else, and wakes the loop by itself
  // only when its tolerance has run out without one. Other timers fire on their fire date.
  bool yields() const { return yields_; }
  void setYields(bool yields) { yields_ = yields; }
  bool repeats() const { return repeats_; }
  bool isValid() const { return valid_; }
  void invalidate() { valid_ = false; }
  Responder* target() const { return target_; }
  const std::string& selector() const { return selector_; }
  // When it is next due, on its run loop's clock; unset until added to a loop.
  std::optional<double> fireDate() const { return fireDate_; }
  // Moves the next firing of a timer already in a loop; a repeating one keeps its interval from
  // there. Ignored before the timer is added.
  void setFireDate(double date) {
    if (fireDate_) fireDate_ = date;
  }
  // Fires now, as the loop does when it is due; a one-shot timer is invalidated first.
  void fire();

  Timer(double interval, bool repeats);  // use make()

 private:
  friend class RunLoop;
  double interval_;
  double tolerance_ = 0;
  bool repeats_;
  bool valid_ = true;
  bool yields_ = false;
  Responder* target_ = nullptr;
  std::string selector_;
  Callback callback_;
  std::optional<double> fireDate_;
  RunLoopMode mode_ = RunLoopMode::Default;
};

class RunLoop {
 public:
  using Clock = std::function<double()>;  // seconds

  // Without a clock the loop follows the system uptime of the services in use.
  explicit RunLoop(Clock clock = {});
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The loop of the process's main thread; it exists from the first use on, so tasks posted
  // before it runs wait for it.
  static RunLoop& main();
  // True on the process's main thread.
  static bool isMainThread();

  // The first firing comes one interval from now.
  void addTimer(std::shared_ptr<Timer> timer, RunLoopMode mode);
  // Any thread; never blocks on the loop. Tasks run in the order posted.
  void post(std::function<void()> task);
  // Runs at every wake-up, before tasks and timers.
  void addWakeHook(std::function<void()> hook);
  // Runs `check` about every `interval` seconds; the loop wakes for it even when idle. Once due,
  // it rides along with any other wake-up, and the loop wakes for it alone only when `tolerance`
  // more seconds pass without one.
  void addPeriodicCheck(double interval, std::function<void()> check, double tolerance = 0);

  // Runs whenever the loop has done the work of a wake-up and is about to wait.
  void addWaitHook(std::function<void()> hook);
  // Until stop().
  void run();
  // One wake-up: waits up to `maxWait` seconds for a task or a due timer (0: does not wait),
  // then runs what is due.
  void runOnce(double maxWait);
  // Any thread: run() returns after the current wake-up.
  void stop();

  RunLoopMode currentMode() const { return currentMode_; }
  void setCurrentMode(RunLoopMode mode) { currentMode_ = mode; }
  double now() const;
  // The timers that may still fire.
  std::vector<std::shared_ptr<Timer>> timers() const;
  // Seconds until the loop must wake for a timer or a check; none when nothing is due ever.
  std::optional<double> nextWait() const;

 private:
  RunLoop(Clock clock, bool mainLoop);
  bool firesInCurrentMode(const Timer& timer) const;
  void runTasks();
  void fireTimers();
  void runChecks();

  Clock clock_;
  std::unique_ptr<Wakeup> wakeup_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;  // guarded by mutex_
  bool stopRequested_ = false;                // guarded by mutex_
  // The thread inside runOnce, if any: what it posts runs before its next wait anyway, so it
  // needs no wake-up (a refresh posts one every time, and a wake-up costs three system calls).
  std::atomic<std::thread::id> running_{};
  std::vector<std::shared_ptr<Timer>> timers_;
  std::vector<std::function<void()>> wakeHooks_;
  std::vector<std::function<void()>> waitHooks_;
  struct Check {
    double interval;
    double tolerance;
    double last;
    std::function<void()> run;
  };
  std::vector<Check> checks_;
  RunLoopMode currentMode_ = RunLoopMode::Default;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_RUN_LOOP_H
