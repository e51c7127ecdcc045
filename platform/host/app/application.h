// The application object: one per process, with a delegate told about launch and asked before
// the process ends.
#ifndef MELVAR_PLATFORM_HOST_APP_APPLICATION_H
#define MELVAR_PLATFORM_HOST_APP_APPLICATION_H

#include <string_view>

#include "platform/host/app/object.h"

namespace melvar::host {

enum class ActivationPolicy { Regular = 0, Accessory = 1, Prohibited = 2 };
enum class TerminateReply { Cancel = 0, Now = 1, Later = 2 };

class Application;

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching(Application& application) { (void)application; }
  virtual TerminateReply applicationShouldTerminate(Application& application) {
    (void)application;
    return TerminateReply::Now;
  }
  // The process ends when this returns, and the main loop runs no more (the host lost what it
  // cannot go on without, such as its display): a delegate that answered Later does now, without
  // the loop, what it was waiting to do, and replies.
  virtual void applicationWillTerminate(Application& application) { (void)application; }
};

class Application : public Responder {
 public:
  static Application& shared();

  // Not owned.
  void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
  ApplicationDelegate* delegate() const { return delegate_; }
  bool setActivationPolicy(ActivationPolicy policy);
  ActivationPolicy activationPolicy() const { return policy_; }

  // Tells the delegate that launching finished (once), then runs the main run loop with the
  // host's system events (sleep, power state) until stop().
  void run();
  void finishLaunching();
  bool isRunning() const { return running_; }
  void stop(Object* sender);

  // Asks the delegate; on "now" the process ends with status 0 (the services' exitProcess).
  void terminate(Object* sender);
  // The answer to a TerminateReply::Later.
  void replyToApplicationShouldTerminate(bool shouldTerminate);
  // For a host that cannot run the main loop any more: a termination still waiting for the
  // delegate's answer is given it now (applicationWillTerminate).
  void finishPendingTermination();

  bool perform(std::string_view selector, Object* sender) override;
  bool respondsTo(std::string_view selector) const override;

  Application();  // use shared()

 private:
  void exitNow();

  ApplicationDelegate* delegate_ = nullptr;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  bool launched_ = false;
  bool running_ = false;
  bool watchersInstalled_ = false;
  bool terminationPending_ = false;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_APPLICATION_H
