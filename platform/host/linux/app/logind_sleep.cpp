#include "platform/host/linux/app/logind_sleep.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "platform/host/app/notification_center.h"
#include "platform/host/linux/app/sleep_watch.h"

namespace melvar::host {
namespace {

constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

}  // namespace

LogindSleep::LogindSleep(BusLink& systemBus, SleepWatch& watch, NotificationCenter& center)
    : watch_(watch),
      center_(center),
      logind_(systemBus, "org.freedesktop.login1",
              {[this] { takeLock(); },
               [this] {
                 // A logind that goes away mid-sleep sends no wake: the meter must not stay
                 // stopped waiting for it.
                 releaseLock();
                 asking_ = false;
                 if (asleep_) wake();
               }}) {
  logind_.subscribe(kPath, kManager, "PrepareForSleep", "(b)", [this](GVariant* parameters) {
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    prepareForSleep(sleeping != FALSE);
  });
}

LogindSleep::~LogindSleep() {
  releaseLock();
}

void LogindSleep::takeLock() {
  if (lock_ >= 0 || asking_ || asleep_) return;
  asking_ = true;
  logind_.call(kPath, kManager, "Inhibit",
               g_variant_new("(ssss)", "sleep", "vostrel",
                             "Saves the traffic tallies before the system sleeps", "delay"),
               "(h)", [this](GVariant* reply, GUnixFDList* fds) {
                 asking_ = false;
                 if (reply == nullptr || fds == nullptr) return;  // no lock: sleep is not held
                 gint32 index = -1;
                 g_variant_get(reply, "(h)", &index);
                 if (index < 0 || index >= g_unix_fd_list_get_length(fds)) return;
                 const int fd = g_unix_fd_list_get(fds, index, nullptr);
                 if (fd < 0) return;
                 if (asleep_ || lock_ >= 0) {
                   close(fd);  // the sleep began meanwhile; holding it back now helps nothing
                   return;
                 }
                 lock_ = fd;
               });
}

void LogindSleep::releaseLock() {
  if (lock_ < 0) return;
  close(lock_);
  lock_ = -1;
}

void LogindSleep::prepareForSleep(bool sleeping) {
  if (sleeping) {
    if (asleep_) return;
    asleep_ = true;
    watch_.sleepAnnounced();
    // The handlers run now, in this call: the reading and the save are done before the lock
    // lets the system go. One that waits for something (a long dump) keeps the hold, and the
    // lock goes when it lets go of it.
    if (lock_ >= 0) {
      static const int kHeld = 0;
      Workspace::shared().setSleepHold(std::shared_ptr<const void>(
          &kHeld, [fd = std::exchange(lock_, -1)](const void*) { close(fd); }));
    }
    center_.post(kWorkspaceWillSleepNotification);
    Workspace::shared().setSleepHold(nullptr);
    releaseLock();
  } else if (asleep_) {
    wake();
    takeLock();
  } else {
    takeLock();
  }
}

void LogindSleep::wake() {
  asleep_ = false;
  watch_.wakeAnnounced();
  center_.post(kWorkspaceDidWakeNotification);
}

}  // namespace melvar::host
