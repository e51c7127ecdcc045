/*
 * Keeps one flag per screen saver service and folds the flags into a single asleep or awake state.
 * The GetActive reply, the ActiveChanged signal and the loss of the name each write a service's
 * flag and then call update(). There the flags are joined, and a notification goes out only when
 * the joined state differs from the last one posted.
 */
#include "platform/host/linux/app/screen_saver.h"

#include "platform/host/app/notification_center.h"

namespace melvar::host {

ScreenSaver::ScreenSaver(BusLink& sessionBus, NotificationCenter& center)
    : center_(center),
      services_{Service{nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
                Service{nullptr, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"}} {
  watch(services_[0], sessionBus, "org.freedesktop.ScreenSaver");
  watch(services_[1], sessionBus, "org.gnome.ScreenSaver");
}

void ScreenSaver::watch(Service& service, BusLink& bus, const char* name) {
  // The callbacks keep this pointer; it stays valid as long as the object does, since services_ is
  // a fixed array inside a class that cannot be copied.
  Service* s = &service;
  service.name = std::make_unique<BusName>(
      bus, name,
      BusName::Handlers{[this, s] {
                          s->name->call(s->path, s->interface, "GetActive", nullptr, "(b)",
                                        [this, s](GVariant* reply, GUnixFDList*) {
                                          gboolean active = FALSE;
                                          // Without a reply the flag becomes false, so an older
                                          // true cannot linger.
                                          if (reply != nullptr)
                                            g_variant_get(reply, "(b)", &active);
                                          s->active = active != FALSE;
                                          update();
                                        });
                        },
                        [this, s] {
                          s->active = false;
                          update();
                        }});
  // Some screen savers emit on more than one object path; the sender is what counts.
  service.name->subscribe(nullptr, service.interface, "ActiveChanged", "(b)",
                          [this, s](GVariant* parameters) {
                            gboolean active = FALSE;
                            g_variant_get(parameters, "(b)", &active);
                            s->active = active != FALSE;
                            update();
                          });
}

bool ScreenSaver::answered() const {
  for (const auto& service : services_) {
    if (!service.name->owner().empty()) return true;
  }
  return false;
}

void ScreenSaver::update() {
  bool active = false;
  for (const auto& service : services_) active = active || service.active;
  // If both services turn active one after the other, only the first posts; the wake-up is posted
  // once both are inactive.
  if (active == posted_) return;
  // Stored before posting, so an observer that calls active() already gets the new state.
  posted_ = active;
  center_.post(active ? kWorkspaceScreensDidSleepNotification
                      : kWorkspaceScreensDidWakeNotification);
}

}  // namespace melvar::host
