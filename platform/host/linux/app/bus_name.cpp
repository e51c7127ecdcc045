#include "platform/host/linux/app/bus_name.h"

#include <memory>

namespace melvar::host {
namespace {

// A service that does not answer within this long is taken as one that failed.
constexpr gint kCallTimeoutMs = 5000;

}  // namespace

struct BusName::PendingCall {
  BusName* self;
  std::string replySignature;
  ReplyHandler done;
};

BusName::BusName(BusLink& link, std::string name, Handlers handlers)
    : link_(link), name_(std::move(name)), handlers_(std::move(handlers)) {
  link_.addListener([this](GDBusConnection* connection) { connected(connection); });
}

BusName::~BusName() {
  handlers_ = {};  // the owner of the handlers is being torn down
  connected(nullptr);
}

void BusName::subscribe(const char* path, std::string interface, std::string member,
                        std::string signature, SignalHandler handler, const char* arg0) {
  auto subscription = std::make_unique<Subscription>();
  subscription->self = this;
  subscription->anyPath = path == nullptr;
  subscription->path = path != nullptr ? path : "";
  subscription->interface = std::move(interface);
  subscription->member = std::move(member);
  subscription->signature = std::move(signature);
  subscription->anyArg0 = arg0 == nullptr;
  subscription->arg0 = arg0 != nullptr ? arg0 : "";
  subscription->handler = std::move(handler);
  subscriptions_.push_back(std::move(subscription));
}

void BusName::connected(GDBusConnection* connection) {
  if (connection_ != nullptr) {
    // GLib calls no handler of a subscription or a watch once it is gone.
    for (auto& subscription : subscriptions_) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription->id);
      subscription->id = 0;
    }
    g_bus_unwatch_name(watch_);
    watch_ = 0;
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  setOwner("");
  cancelCalls();
  if (connection == nullptr) return;
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  for (auto& subscription : subscriptions_) {
    // No sender in the match: whether a signal comes from the owner is checked when it arrives,
    // against the owner GLib's name watch reported from the same stream of messages.
    subscription->id = g_dbus_connection_signal_subscribe(
        connection_, nullptr, subscription->interface.c_str(), subscription->member.c_str(),
        subscription->anyPath ? nullptr : subscription->path.c_str(),
        subscription->anyArg0 ? nullptr : subscription->arg0.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        signalled, subscription.get(), nullptr);
  }
  watch_ = g_bus_watch_name_on_connection(
      connection_, name_.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
        static_cast<BusName*>(self)->setOwner(owner != nullptr ? owner : "");
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<BusName*>(self)->setOwner("");
      },
      this, nullptr);
}

void BusName::cancelCalls() {
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_clear_object(&cancellable_);
  }
}

void BusName::setOwner(std::string owner) {
  if (owner == owner_) return;
  const bool had = !owner_.empty();
  owner_ = std::move(owner);
  // What was asked of the previous owner is no answer from the new one.
  cancelCalls();
  if (had && handlers_.vanished) handlers_.vanished();
  if (!owner_.empty() && handlers_.appeared) handlers_.appeared();
}

void BusName::signalled(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar*, GVariant* parameters, gpointer data) {
  auto* subscription = static_cast<Subscription*>(data);
  const BusName& self = *subscription->self;
  if (self.owner_.empty() || g_strcmp0(sender, self.owner_.c_str()) != 0) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE(subscription->signature.c_str()))) return;
  subscription->handler(parameters);
}

void BusName::call(const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* replySignature, ReplyHandler done) {
  if (connection_ == nullptr || owner_.empty()) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  if (cancellable_ == nullptr) cancellable_ = g_cancellable_new();
  auto pending = std::make_unique<PendingCall>(PendingCall{this, replySignature, std::move(done)});
  // No reply type is given to GLib: a reply of another type is handled here like an error.
  g_dbus_connection_call_with_unix_fd_list(connection_, owner_.c_str(), path, interface, method,
                                           parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                           kCallTimeoutMs, nullptr, cancellable_, replied,
                                           pending.release());
}

void BusName::replied(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds,
                                                                    result, &error);
  if (reply == nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    // Cancelled: the owner changed or the name is gone; nothing of it may be touched.
    if (!cancelled) pending->done(nullptr, nullptr);
    return;
  }
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE(pending->replySignature.c_str()))) {
    pending->done(reply, fds);
  } else {
    pending->done(nullptr, nullptr);
  }
  g_variant_unref(reply);
  if (fds != nullptr) g_object_unref(fds);  // closes any descriptor the handler did not take
}

}  // namespace melvar::host
