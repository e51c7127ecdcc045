#include "platform/host/linux/app/bus_link.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace melvar::host {
namespace {

// A bus that stays away is looked for again at most this often; connecting to an absent
// socket costs one failed connect().
constexpr unsigned kLongestPause = 30;

std::optional<std::string> fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A plain socket address whose socket is not there: the attempt would fail at once, but only after
// GIO had started its worker threads for it, which on a machine without that bus would wake them at
// every retry. Anything less plain (several addresses, options, escapes) is left to GIO.
bool socketMissing(const std::string& address) {
  constexpr std::string_view prefix = "unix:path=";
  if (address.rfind(prefix, 0) != 0 || address.find_first_of(",;%") != std::string::npos) {
    return false;
  }
  struct stat info {};
  return stat(address.c_str() + prefix.size(), &info) != 0 || !S_ISSOCK(info.st_mode);
}

}  // namespace

std::optional<std::string> busAddress(BusKind kind) {
  std::optional<std::string> address;
  if (kind == BusKind::System) {
    address = fromEnvironment("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address) address = "unix:path=/var/run/dbus/system_bus_socket";
  } else {
    address = fromEnvironment("DBUS_SESSION_BUS_ADDRESS");
    if (!address) {
      const auto runtime = fromEnvironment("XDG_RUNTIME_DIR");
      struct stat info {};
      if (runtime && runtime->front() == '/' && stat((*runtime + "/bus").c_str(), &info) == 0 &&
          S_ISSOCK(info.st_mode)) {
        address = "unix:path=" + *runtime + "/bus";
      }
    }
  }
  // Any of the listed addresses may be an autolaunch one; none is tried then.
  if (address && address->find("autolaunch:") != std::string::npos) return std::nullopt;
  return address;
}

BusLink::BusLink(BusKind kind) : kind_(kind) {}

BusLink::~BusLink() {
  if (retryTimer_) retryTimer_->invalidate();
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (connection_ != nullptr) {
    g_signal_handler_disconnect(connection_, closedHandler_);
    g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

void BusLink::addListener(Listener listener) {
  listeners_.push_back(std::move(listener));
}

void BusLink::start() {
  if (connection_ == nullptr && cancellable_ == nullptr && !retryTimer_) connect();
}

void BusLink::connect() {
  const auto address = busAddress(kind_);
  if (!address || socketMissing(*address)) {
    retryLater();
    return;
  }
  cancellable_ = g_cancellable_new();
  const auto flags =
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(address->c_str(), flags, nullptr, cancellable_, opened, this);
}

void BusLink::opened(GObject* source, GAsyncResult* result, gpointer data) {
  (void)source;
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (connection == nullptr) {
    // A cancelled attempt belongs to a link that is gone: nothing of it may be touched.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) return;
    auto* self = static_cast<BusLink*>(data);
    g_clear_object(&self->cancellable_);
    self->retryLater();
    return;
  }
  auto* self = static_cast<BusLink*>(data);
  g_clear_object(&self->cancellable_);
  // A bus that goes away must leave the meter counting, never end it.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  self->connection_ = connection;
  self->pause_ = 1;
  self->closedHandler_ = g_signal_connect(connection, "closed", G_CALLBACK(closed), self);
  for (const auto& listener : self->listeners_) listener(connection);
}

void BusLink::closed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error,
                     gpointer data) {
  (void)connection;
  (void)remotePeerVanished;
  (void)error;
  auto* self = static_cast<BusLink*>(data);
  self->drop();
  self->retryLater();
}

void BusLink::drop() {
  if (connection_ == nullptr) return;
  g_signal_handler_disconnect(connection_, closedHandler_);
  closedHandler_ = 0;
  GDBusConnection* lost = connection_;
  connection_ = nullptr;
  for (const auto& listener : listeners_) listener(nullptr);
  g_object_unref(lost);
}

void BusLink::retryLater() {
  if (retryTimer_) return;
  // On the run loop's clock, yielding to the refresh: an absent bus then costs the meter no
  // wake-up of its own and never moves a refresh. Up to a whole pause of room, so that even at
  // the 30 s interval a refresh comes within it; an attempt after a pause of 30 s loses nothing
  // by waiting up to 30 s more.
  retryTimer_ = Timer::make(
      pause_,
      [this](Timer&) {
        retryTimer_.reset();
        connect();
      },
      false);
  retryTimer_->setTolerance(pause_);
  retryTimer_->setYields(true);
  RunLoop::main().addTimer(retryTimer_, RunLoopMode::Common);
  pause_ = std::min(pause_ * 2, kLongestPause);
}

}  // namespace melvar::host
