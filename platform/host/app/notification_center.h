// Notification centres: observers registered by notification name, called on the thread that
// posts. The workspace has its own centre for sleep and display events.
#ifndef MELVAR_PLATFORM_HOST_APP_NOTIFICATION_CENTER_H
#define MELVAR_PLATFORM_HOST_APP_NOTIFICATION_CENTER_H

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/app/object.h"

namespace melvar::host {

inline constexpr const char* kWorkspaceWillSleepNotification = "WorkspaceWillSleep";
inline constexpr const char* kWorkspaceDidWakeNotification = "WorkspaceDidWake";
inline constexpr const char* kWorkspaceScreensDidSleepNotification = "WorkspaceScreensDidSleep";
inline constexpr const char* kWorkspaceScreensDidWakeNotification = "WorkspaceScreensDidWake";
inline constexpr const char* kPowerStateDidChangeNotification = "ProcessInfoPowerStateDidChange";

class Notification : public Object {
 public:
  Notification(std::string name, Object* object) : name_(std::move(name)), object_(object) {}
  const std::string& name() const { return name_; }
  Object* object() const { return object_; }

 private:
  std::string name_;
  Object* object_;
};

class NotificationCenter {
 public:
  struct Observation {
    Responder* observer;  // not owned
    std::string selector;
    std::string name;
    Object* object;  // only notifications from this sender; null: any sender
  };

  static NotificationCenter& defaultCenter();

  void addObserver(Responder* observer, std::string selector, std::string name,
                   Object* object = nullptr);
  void removeObserver(Responder* observer);
  // Any thread; the observers run on it, in the order they were added.
  void post(const std::string& name, Object* object = nullptr);
  std::vector<Observation> observations() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Observation> observations_;
};

class Workspace {
 public:
  static Workspace& shared();
  NotificationCenter& notificationCenter() { return center_; }
  // While the will-sleep notice is delivered, where the system waits for its handlers: a hold on
  // the sleep, which a handler may keep until what must come before the sleep is done (the
  // system waits a few seconds at most). Null otherwise. Main thread.
  const std::shared_ptr<const void>& sleepHold() const { return sleepHold_; }
  void setSleepHold(std::shared_ptr<const void> hold) { sleepHold_ = std::move(hold); }

 private:
  NotificationCenter center_;
  std::shared_ptr<const void> sleepHold_;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_NOTIFICATION_CENTER_H
