// Private message buses and the services on them, written here: a dbus-daemon of the test's own
// for the system bus and one for the session bus (started and ended by PID), and GDBus services
// that own the names the meter listens to, on a thread of their own with its own GLib context.
#ifndef MELVAR_TESTS_PLATFORM_HOST_LINUX_APP_BUS_FIXTURE_H
#define MELVAR_TESTS_PLATFORM_HOST_LINUX_APP_BUS_FIXTURE_H

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"

namespace melvar::bus_test {

namespace fs = std::filesystem;
using desktop_test::Child;
using desktop_test::readFile;
using desktop_test::waitFor;

// A dbus-daemon listening on a socket path of the test's choosing, so that one started again
// later is at the same address.
class PrivateBus {
 public:
  PrivateBus(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  ~PrivateBus() { stop(); }

  std::string address() const { return "unix:path=" + socket().string(); }
  fs::path socket() const { return dir_ / (name_ + ".socket"); }

  bool start() {
    std::error_code ignored;
    fs::remove(socket(), ignored);
    const fs::path config = dir_ / (name_ + ".conf");
    std::ofstream(config) << "<busconfig><type>" << name_ << "</type><listen>" << address()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    if (!daemon_.start({"dbus-daemon", "--nofork", "--config-file=" + config.string()}, {},
                       dir_ / (name_ + ".log"))) {
      return false;
    }
    // The socket's file is there from the daemon's bind, a moment before it listens: a
    // connection made in between is refused. Ready is when one is taken.
    return waitFor([&] { return accepts(socket()); });
  }
  void stop() { daemon_.kill(); }

 private:
  static bool accepts(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (name.size() >= sizeof address.sun_path) return false;
    name.copy(address.sun_path, name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool taken =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return taken;
  }

  fs::path dir_;
  std::string name_;
  Child daemon_;
};

// One connection to a bus with a GLib context and thread of its own, on which the objects of
// the services below live.
class ServiceThread {
 public:
  explicit ServiceThread(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    run([&] {
      const auto flags =
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
      connection_ =
          g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
      if (connection_ != nullptr) g_dbus_connection_set_exit_on_close(connection_, FALSE);
    });
  }
  ~ServiceThread() { stop(); }

  // Takes the objects off the bus and ends the thread: no callback runs once this returns. A
  // service calls it first in its own destructor, as its callbacks use the service's members,
  // which are gone before this member is.
  void stop() {
    if (!thread_.joinable()) return;
    run([&] {
      for (guint id : objects_) g_dbus_connection_unregister_object(connection_, id);
      if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
    });
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    connection_ = nullptr;
    loop_ = nullptr;
    context_ = nullptr;
  }

  GDBusConnection* connection() const { return connection_; }
  std::string uniqueName() const {
    return connection_ != nullptr ? g_dbus_connection_get_unique_name(connection_) : "";
  }

  // Runs `task` on the service thread and waits for it.
  void run(std::function<void()> task) {
    std::promise<void> done;
    struct Call {
      std::function<void()>* task;
      std::promise<void>* done;
    } call{&task, &done};
    g_main_context_invoke(
        context_,
        +[](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          (*c->task)();
          c->done->set_value();
          return G_SOURCE_REMOVE;
        },
        &call);
    done.get_future().wait();
  }

  bool own(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;
  }

  // Methods answered by `answer` (interface, method, parameters) -> reply or error text.
  struct Answer {
    GVariant* reply = nullptr;  // floating is fine
    std::string error;          // non-empty: an error reply
    int fd = -1;                // handed over with the reply, as handle 0
  };
  using Answerer = std::function<Answer(const std::string& sender, const std::string& method,
                                        GVariant* parameters)>;

  bool publish(const std::string& path, const std::string& introspection, Answerer answerer) {
    bool ok = false;
    run([&] {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection.c_str(), nullptr);
      if (node == nullptr) return;
      answerers_.push_back(std::make_unique<Answerer>(std::move(answerer)));
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
              const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
              gpointer data) {
            Answer answer = (*static_cast<Answerer*>(data))(sender, method, parameters);
            if (!answer.error.empty()) {
              g_dbus_method_invocation_return_dbus_error(invocation, "org.test.Error",
                                                         answer.error.c_str());
            } else if (answer.fd >= 0) {
              GUnixFDList* fds = g_unix_fd_list_new_from_array(&answer.fd, 1);
              g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, answer.reply,
                                                                      fds);
              g_object_unref(fds);
            } else {
              g_dbus_method_invocation_return_value(invocation, answer.reply);
            }
          },
          nullptr,
          nullptr,
          {nullptr}};
      for (GDBusInterfaceInfo** iface = node->interfaces; *iface != nullptr; ++iface) {
        const guint id = g_dbus_connection_register_object(
            connection_, path.c_str(), *iface, &vtable, answerers_.back().get(), nullptr, nullptr);
        if (id != 0) objects_.push_back(id);
        ok = id != 0;
      }
      g_dbus_node_info_unref(node);
    });
    return ok;
  }

  // Any thread. `destination` empty: to everyone listening.
  void emit(const std::string& path, const std::string& interface, const std::string& member,
            GVariant* parameters, const std::string& destination = "") {
    g_dbus_connection_emit_signal(connection_, destination.empty() ? nullptr : destination.c_str(),
                                  path.c_str(), interface.c_str(), member.c_str(), parameters,
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  std::vector<std::unique_ptr<Answerer>> answerers_;
  std::vector<guint> objects_;
};

// logind's manager: records each Inhibit and hands out the write end of a pipe as the lock,
// keeping the read end, on which the lock's release shows as end of file.
class FakeLogind {
 public:
  static constexpr const char* kPath = "/org/freedesktop/login1";
  static constexpr const char* kManager = "org.freedesktop.login1.Manager";

  struct Inhibit {
    std::vector<std::string> args;  // what, who, why, mode
    std::string sender;
    int readEnd = -1;
  };

  explicit FakeLogind(const std::string& address, bool refuse = false)
      : service_(address), refuse_(refuse) {}
  ~FakeLogind() {
    service_.stop();  // a late Inhibit must not be recorded in a vector that is being destroyed
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& inhibit : inhibits_) close(inhibit.readEnd);
  }

  bool start() {
    return service_.publish(
               kPath,
               "<node><interface name='org.freedesktop.login1.Manager'>"
               "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
               "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
               "<arg type='h' direction='out'/></method>"
               "<signal name='PrepareForSleep'><arg type='b'/></signal></interface></node>",
               [this](const std::string& sender, const std::string&, GVariant* parameters) {
                 ServiceThread::Answer answer;
                 Inhibit inhibit;
                 const gchar *what, *who, *why, *mode;
                 g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
                 inhibit.args = {what, who, why, mode};
                 inhibit.sender = sender;
                 if (refuse_) {
                   answer.error = "Access denied";
                 } else {
                   int ends[2];
                   if (pipe2(ends, O_CLOEXEC) == 0) {
                     inhibit.readEnd = ends[0];
                     answer.fd = ends[1];
                     answer.reply = g_variant_new("(h)", 0);
                   }
                 }
                 std::lock_guard<std::mutex> lock(mutex_);
                 inhibits_.push_back(inhibit);
                 return answer;
               }) &&
           service_.own("org.freedesktop.login1");
  }

  void prepareForSleep(bool sleeping) {
    service_.emit(kPath, kManager, "PrepareForSleep", g_variant_new("(b)", sleeping));
  }

  std::vector<Inhibit> inhibits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inhibits_;
  }
  // The last lock handed out is closed on the meter's side.
  bool lastLockReleased() const {
    const auto all = inhibits();
    if (all.empty() || all.back().readEnd < 0) return false;
    pollfd polled{all.back().readEnd, POLLIN, 0};
    if (poll(&polled, 1, 0) != 1) return false;
    char byte;
    return read(all.back().readEnd, &byte, 1) == 0;
  }
  ServiceThread& service() { return service_; }

 private:
  ServiceThread service_;
  bool refuse_;
  mutable std::mutex mutex_;
  std::vector<Inhibit> inhibits_;
};

// A screen saver under `name` (org.freedesktop.ScreenSaver or org.gnome.ScreenSaver).
class FakeScreenSaver {
 public:
  FakeScreenSaver(const std::string& address, std::string name, std::string path)
      : service_(address), name_(std::move(name)), path_(std::move(path)) {}

  bool start(bool active = false) {
    active_ = active;
    return service_.publish(path_,
                            "<node><interface name='" + name_ +
                                "'><method name='GetActive'><arg type='b' direction='out'/>"
                                "</method><signal name='ActiveChanged'><arg type='b'/></signal>"
                                "</interface></node>",
                            [this](const std::string&, const std::string&, GVariant*) {
                              ServiceThread::Answer answer;
                              answer.reply = g_variant_new("(b)", active_.load());
                              return answer;
                            }) &&
           service_.own(name_);
  }
  void setActive(bool active) {
    active_ = active;
    service_.emit(path_, name_, "ActiveChanged", g_variant_new("(b)", active));
  }
  ~FakeScreenSaver() { service_.stop(); }

 private:
  ServiceThread service_;
  std::string name_;
  std::string path_;
  std::atomic<bool> active_{false};
};

// power-profiles-daemon: ActiveProfile through org.freedesktop.DBus.Properties, its changes
// through PropertiesChanged. `value` replaces what Get answers (a profile of another type).
class FakePowerProfiles {
 public:
  FakePowerProfiles(const std::string& address, std::string name, std::string path)
      : service_(address), name_(std::move(name)), path_(std::move(path)) {}

  bool start(std::string profile) {
    setValue(g_variant_new_string(profile.c_str()));
    // Properties answered by hand, as the meter asks for them: Get(interface, name).
    return service_.publish(
               path_,
               "<node><interface name='org.freedesktop.DBus.Properties'><method name='Get'>"
               "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
               "<arg type='v' direction='out'/></method>"
               "<signal name='PropertiesChanged'><arg type='s'/><arg type='a{sv}'/>"
               "<arg type='as'/></signal></interface></node>",
               [this](const std::string&, const std::string&, GVariant* parameters) {
                 ServiceThread::Answer answer;
                 const gchar *iface, *property;
                 g_variant_get(parameters, "(&s&s)", &iface, &property);
                 if (name_ != iface || std::string(property) != "ActiveProfile") {
                   answer.error = "No such property";
                   return answer;
                 }
                 std::lock_guard<std::mutex> lock(mutex_);
                 answer.reply = g_variant_new("(v)", value_);
                 return answer;
               }) &&
           service_.own(name_);
  }
  void setValue(GVariant* value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_ != nullptr) g_variant_unref(value_);
    value_ = g_variant_ref_sink(value);
  }
  // The profile changes and says so.
  void change(const std::string& profile) {
    setValue(g_variant_new_string(profile.c_str()));
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "ActiveProfile", g_variant_new_string(profile.c_str()));
    service_.emit(path_, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                  g_variant_new("(sa{sv}as)", name_.c_str(), &changed, nullptr));
  }
  // Says the profile changed without saying to what.
  void invalidate() {
    const gchar* names[] = {"ActiveProfile", nullptr};
    service_.emit(path_, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                  g_variant_new("(s@a{sv}^as)", name_.c_str(),
                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), names));
  }
  ~FakePowerProfiles() {
    service_.stop();  // a late Get must not answer with the value freed here
    if (value_ != nullptr) g_variant_unref(value_);
  }

 private:
  ServiceThread service_;
  std::string name_;
  std::string path_;
  std::mutex mutex_;
  GVariant* value_ = nullptr;
};

}  // namespace melvar::bus_test

#endif  // MELVAR_TESTS_PLATFORM_HOST_LINUX_APP_BUS_FIXTURE_H
