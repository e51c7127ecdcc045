#include "platform/host/app/application.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "platform/host/app/notification_center.h"
#include "platform/host/app/process_info.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/app/sleep_watch.h"
#include "platform/host/linux/app/bus_signals.h"
#include "platform/host/presenter.h"

namespace host {
namespace {

// How often the loop looks at the power profile; a sysfs read every few seconds is free.
constexpr double kPowerCheckInterval = 5;
// Long enough that, at any refresh interval of 5 s or less, the check never wakes the loop on
// its own but runs in a refresh's wake-up.
constexpr double kPowerCheckTolerance = 2.5;

void flushAndExit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Static destructors are skipped on purpose: worker threads of other parts may still run,
  // and everything that must survive has been written by the delegate before this point.
  _exit(status);
}

}  // namespace

Application::Application() : exit_(flushAndExit) {}

Application& Application::shared() {
  static Application application;
  return application;
}

bool Application::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  return true;
}

void Application::setExitHandler(ExitHandler handler) {
  exit_ = handler ? std::move(handler) : ExitHandler(flushAndExit);
}

void Application::finishLaunching() {
  if (launched_) return;
  launched_ = true;
  if (delegate_ != nullptr) delegate_->applicationDidFinishLaunching(*this);
}

void Application::run() {
  RunLoop& loop = RunLoop::main();
  if (!watchersInstalled_) {
    watchersInstalled_ = true;
    auto sleepWatch = std::make_shared<SleepWatch>();
    loop.addWakeHook([sleepWatch] { sleepWatch->check(); });
    ProcessInfo::shared().checkPowerState();  // the baseline; no notification for it
    loop.addPeriodicCheck(
        kPowerCheckInterval, [] { ProcessInfo::shared().checkPowerState(); }, kPowerCheckTolerance);
    linux_host::startBusSignals(*sleepWatch);
  }
  finishLaunching();
  startPresenter();
  running_ = true;
  loop.run();
  running_ = false;
}

void Application::stop(Object* sender) {
  (void)sender;
  RunLoop::main().stop();
}

void Application::terminate(Object* sender) {
  (void)sender;
  if (terminationPending_) return;
  const TerminateReply reply =
      delegate_ != nullptr ? delegate_->applicationShouldTerminate(*this) : TerminateReply::Now;
  switch (reply) {
    case TerminateReply::Now:
      exitNow();
      break;
    case TerminateReply::Later:
      terminationPending_ = true;
      break;
    case TerminateReply::Cancel:
      break;
  }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (!terminationPending_) return;
  terminationPending_ = false;
  if (shouldTerminate) exitNow();
}

void Application::exitNow() {
  currentPresenter().finish();
  exit_(0);
}

bool Application::perform(std::string_view selector, Object* sender) {
  if (selector == "terminate:") {
    terminate(sender);
    return true;
  }
  if (selector == "stop:") {
    stop(sender);
    return true;
  }
  return false;
}

bool Application::respondsTo(std::string_view selector) const {
  return selector == "terminate:" || selector == "stop:";
}

}  // namespace host
