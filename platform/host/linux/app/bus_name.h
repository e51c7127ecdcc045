// A well-known name on a bus and its current owner. Everything a service says counts only when
// it comes from the unique name that owns the well-known one now: a signal from any other
// sender is dropped, and calls go to the owner itself. GLib's name watch follows the owner on
// each connection the link opens.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_BUS_NAME_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_BUS_NAME_H

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/linux/app/bus_link.h"

namespace melvar::host {

class BusName {
 public:
  // appeared: an owner is there (a new one after a change); vanished: the owner is gone, or the
  // connection with it.
  struct Handlers {
    std::function<void()> appeared;
    std::function<void()> vanished;
  };
  // The parameters of a signal from the owner, already of the type subscribed for.
  using SignalHandler = std::function<void(GVariant* parameters)>;
  // The reply of a call, of the type asked for, with the descriptors it carried; null reply
  // when the call failed or the reply had another type. Never called once the owner changed.
  using ReplyHandler = std::function<void(GVariant* reply, GUnixFDList* fds)>;

  BusName(BusLink& link, std::string name, Handlers handlers);
  ~BusName();
  BusName(const BusName&) = delete;
  BusName& operator=(const BusName&) = delete;

  // Before the link starts. `path` null: any object; `arg0` null: any first argument.
  void subscribe(const char* path, std::string interface, std::string member, std::string signature,
                 SignalHandler handler, const char* arg0 = nullptr);

  void call(const char* path, const char* interface, const char* method, GVariant* parameters,
            const char* replySignature, ReplyHandler done);

  const std::string& name() const { return name_; }
  // The owner's unique name; empty when there is none (or it is not known yet).
  const std::string& owner() const { return owner_; }

 private:
  struct Subscription {
    BusName* self = nullptr;
    std::string path;  // empty: any
    bool anyPath;
    std::string interface;
    std::string member;
    std::string signature;
    std::string arg0;
    bool anyArg0;
    SignalHandler handler;
    guint id = 0;
  };
  struct PendingCall;

  void connected(GDBusConnection* connection);
  void setOwner(std::string owner);
  void cancelCalls();
  static void signalled(GDBusConnection*, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* member, GVariant* parameters,
                        gpointer subscription);
  static void replied(GObject* source, GAsyncResult* result, gpointer pending);

  BusLink& link_;
  std::string name_;
  Handlers handlers_;
  std::vector<std::unique_ptr<Subscription>> subscriptions_;
  GDBusConnection* connection_ = nullptr;
  guint watch_ = 0;
  std::string owner_;
  // Calls in flight for the present owner; cancelled when it changes.
  GCancellable* cancellable_ = nullptr;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_BUS_NAME_H
