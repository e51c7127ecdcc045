/*
 * Carries the application from launch to exit on the main run loop. Running it starts the system
 * events, tells the delegate that launching is done, starts the presenter and then stays in the
 * loop until it is stopped. Termination asks the delegate first, and a Later answer parks the
 * request until the reply arrives.
 */
#include "platform/host/app/application.h"

#include "platform/host/app/run_loop.h"
#include "platform/host/app/system_events.h"
#include "platform/host/app/user_defaults.h"
#include "platform/host/presenter.h"
#include "platform/host/services.h"

namespace melvar::host {

Application::Application() = default;

Application& Application::shared() {
  static Application application;
  return application;
}

bool Application::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  return true;
}

void Application::finishLaunching() {
  if (launched_) return;
  launched_ = true;
  if (delegate_ != nullptr) delegate_->applicationDidFinishLaunching(*this);
}

void Application::run() {
  RunLoop& loop = RunLoop::main();
  // The system events may be started only once, so a second run() after a stop() skips them.
  if (!watchersInstalled_) {
    watchersInstalled_ = true;
    startSystemEvents(loop);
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
  // While a Later answer is outstanding, further requests are dropped and the delegate is not
  // asked twice.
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
  // Cleared even when the reply is a refusal, so that the next terminate() asks the delegate
  // again.
  terminationPending_ = false;
  if (shouldTerminate) exitNow();
}

void Application::finishPendingTermination() {
  // Leaves the request pending: the exit itself still waits for the reply.
  if (terminationPending_ && delegate_ != nullptr) delegate_->applicationWillTerminate(*this);
}

void Application::exitNow() {
  // The process ends without destructors: settings still held back are written first.
  UserDefaults::synchronizeStandard();
  currentPresenter().finish();
  services().exitProcess(0);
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

}  // namespace melvar::host
