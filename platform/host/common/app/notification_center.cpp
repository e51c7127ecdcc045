/*
 * Delivers named notifications to their observers synchronously, on the thread that posts. The
 * mutex guards the list of registrations, while delivery works on a copy of the matching ones.
 * Observers are held by plain pointer, so each must be removed before it is destroyed.
 */
#include "platform/host/app/notification_center.h"

#include <algorithm>

namespace melvar::host {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

Workspace& Workspace::shared() {
  static Workspace workspace;
  return workspace;
}

void NotificationCenter::addObserver(Responder* observer, std::string selector, std::string name,
                                     Object* object) {
  if (observer == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  observations_.push_back(Observation{observer, std::move(selector), std::move(name), object});
}

void NotificationCenter::removeObserver(Responder* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(observations_, [observer](const Observation& o) { return o.observer == observer; });
}

void NotificationCenter::post(const std::string& name, Object* object) {
  std::vector<Observation> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& o : observations_) {
      // A registration without an object hears every sender; one with an object hears only that
      // very object.
      if (o.name == name && (o.object == nullptr || o.object == object)) matching.push_back(o);
    }
  }
  // Called outside the lock: an observer may post or register in turn.
  Notification notification(name, object);
  // The copy fixes who is called: registrations added or removed during delivery count from the
  // next post.
  for (const auto& o : matching) o.observer->perform(o.selector, &notification);
}

std::vector<NotificationCenter::Observation> NotificationCenter::observations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observations_;
}

}  // namespace melvar::host
