// Display sleep as the session's screen saver tells it: org.freedesktop.ScreenSaver and
// GNOME's org.gnome.ScreenSaver, each asked at start (GetActive) and followed (ActiveChanged).
// The screens count as asleep while any of them is active; one that goes away counts as
// inactive.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_SCREEN_SAVER_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_SCREEN_SAVER_H

#include <array>
#include <memory>
#include <optional>

#include "platform/host/linux/app/bus_name.h"

namespace melvar::host {
class NotificationCenter;
}

namespace melvar::host {

class ScreenSaver {
 public:
  ScreenSaver(BusLink& sessionBus, NotificationCenter& center);
  ScreenSaver(const ScreenSaver&) = delete;
  ScreenSaver& operator=(const ScreenSaver&) = delete;

  // Some screen saver owns its name (the DPMS state is no one's business then).
  bool answered() const;
  bool active() const { return posted_; }

 private:
  struct Service {
    std::unique_ptr<BusName> name;
    const char* path;
    const char* interface;
    bool active = false;
  };
  void watch(Service& service, BusLink& bus, const char* name);
  void update();

  NotificationCenter& center_;
  std::array<Service, 2> services_;
  bool posted_ = false;  // what the notifications said last: asleep
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_SCREEN_SAVER_H
