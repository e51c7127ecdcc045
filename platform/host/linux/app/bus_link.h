// One private connection to a message bus, opened without blocking and opened again, with a
// growing pause, whenever the bus is absent or goes away. Its callbacks run in GLib's default
// main context, in which the main run loop waits, so on the main thread.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_BUS_LINK_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_BUS_LINK_H

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/app/run_loop.h"

namespace melvar::host {

enum class BusKind { System, Session };

// Where the bus is: DBUS_SYSTEM_BUS_ADDRESS or the standard socket; DBUS_SESSION_BUS_ADDRESS or
// $XDG_RUNTIME_DIR/bus. None for a session bus that is nowhere, and never an "autolaunch:"
// address, which would start a bus of its own.
std::optional<std::string> busAddress(BusKind kind);

class BusLink {
 public:
  // Called with the connection once it opens, and with null when it is lost.
  using Listener = std::function<void(GDBusConnection*)>;

  explicit BusLink(BusKind kind);
  ~BusLink();
  BusLink(const BusLink&) = delete;
  BusLink& operator=(const BusLink&) = delete;

  void addListener(Listener listener);
  // Starts connecting; the listeners hear of every connection from then on.
  void start();
  GDBusConnection* connection() const { return connection_; }

 private:
  static void opened(GObject* source, GAsyncResult* result, gpointer self);
  static void closed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error,
                     gpointer self);
  void connect();
  void retryLater();
  void drop();

  BusKind kind_;
  std::vector<Listener> listeners_;
  GDBusConnection* connection_ = nullptr;
  gulong closedHandler_ = 0;
  GCancellable* cancellable_ = nullptr;
  std::shared_ptr<Timer> retryTimer_;  // the next attempt, while one waits
  unsigned pause_ = 1;                 // seconds before the next attempt
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_BUS_LINK_H
