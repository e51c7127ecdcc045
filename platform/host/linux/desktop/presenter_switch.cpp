// The switch between the desktop's presenters: a StatusNotifierItem while a watcher takes it,
// else the window docked in an XEmbed tray, else nothing until one of them appears.
#include "platform/host/linux/desktop/presenter_switch.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/host/linux/desktop/graph_window.h"
#include "platform/host/linux/desktop/sni_presenter.h"
#include "platform/host/linux/desktop/xembed_presenter.h"

namespace melvar::host::desktop {
namespace {

using Want = FrontChoice;

class Controller : public PresenterSwitch {
 public:
  Controller(Want want, ModelCalls& calls) : want_(want), calls_(calls) {}

  bool start() {
    if (want_ != Want::XEmbed) startBus();
    if (want_ == Want::Sni && bus_ == nullptr) return false;
    if (want_ == Want::XEmbed && !gtkReady()) return false;
    // With a bus, the first word on the watcher decides; GTK is not even started while a
    // watcher takes the item (a StatusNotifierItem needs only the bus).
    if (bus_ == nullptr) choose();
    return true;
  }

  std::string_view name() const override {
    if (sni_) return "sni";
    if (xembed_) return "xembed";
    return "none";
  }

  void present(const StatusModel& model) override {
    if (sni_) sni_->present(model);
    if (xembed_) xembed_->present(model);
  }

  void showAlert(const std::string& message, const std::string& informative) override {
    if (sni_ || xembed_) showAlertDialog(message.c_str(), informative.c_str());
  }

  void finish() override {
    if (bus_ != nullptr) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  }

 private:
  void startBus() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      g_error_free(error);
      return;
    }
    // GLib hands out the session connection it made before for as long as anything holds it,
    // closed or not; a closed one is no bus to work on.
    if (g_dbus_connection_is_closed(bus_)) {
      g_object_unref(bus_);
      bus_ = nullptr;
      return;
    }
    // A bus that goes away must not end the meter; it goes on without it.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    g_signal_connect(bus_, "closed",
                     G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                       static_cast<Controller*>(self)->busClosed();
                     }),
                     this);
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, gpointer self) {
          auto* controller = static_cast<Controller*>(self);
          controller->watcher_ = true;
          controller->sniRefused_ = false;
          controller->sni_.reset();  // a new watcher: register afresh
          controller->choose();
        },
        +[](GDBusConnection*, const char*, gpointer self) {
          auto* controller = static_cast<Controller*>(self);
          controller->watcher_ = false;
          controller->choose();
        },
        this, nullptr);
  }

  void busClosed() {
    sni_.reset();
    watcher_ = false;
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    watch_ = 0;
    g_object_unref(bus_);
    bus_ = nullptr;
    choose();
    reconnectSoon();
  }

  // The bus dropped the meter (a daemon restarted, or one that cut the connection): connect
  // again and show the item anew, asking less often while there is no bus to be had.
  void reconnectSoon() {
    if (reconnectSource_ != 0) return;
    reconnectSource_ = g_timeout_add_seconds(
        reconnectSeconds_,
        +[](gpointer self) {
          auto* controller = static_cast<Controller*>(self);
          controller->reconnectSource_ = 0;
          controller->startBus();
          if (controller->bus_ == nullptr) {
            controller->reconnectSeconds_ =
                std::min(kLongestReconnectSeconds, controller->reconnectSeconds_ * 2);
            controller->reconnectSoon();
          } else {
            controller->reconnectSeconds_ = 1;
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // SNI when a watcher is there (and took the item), else the tray, else nothing until one
  // of them appears.
  void choose() {
    const bool useSni = want_ != Want::XEmbed && bus_ != nullptr && watcher_ && !sniRefused_;
    if (useSni) {
      xembed_.reset();
      if (!sni_) {
        sni_ = std::make_unique<SniPresenter>(bus_, calls_, [this] {
          sniRefused_ = true;
          // Not from inside the presenter's own callback: it is destroyed by the switch.
          g_idle_add_once(
              +[](gpointer self) { static_cast<Controller*>(self)->choose(); }, this);
        });
        if (!sni_->start()) {
          sni_.reset();
          sniRefused_ = true;
        } else {
          calls_.refresh();
        }
      }
      if (sni_) return;
    }
    sni_.reset();
    if (want_ != Want::Sni && !trayWatched_ && gtkReady()) {
      trayWatched_ = true;
      watchTray([this] { choose(); });
    }
    const bool useTray = want_ != Want::Sni && trayPresent();
    if (useTray && !xembed_) {
      xembed_ = std::make_unique<XembedPresenter>(calls_, [this] {
        g_idle_add_once(
            +[](gpointer self) {
              auto* controller = static_cast<Controller*>(self);
              controller->xembed_.reset();
              controller->choose();
            },
            this);
      });
      if (!xembed_->dock()) {
        xembed_.reset();
      } else {
        calls_.refresh();
        // Starting GTK (its theme read, its types made) leaves a MiB of the heap free.
        giveBackFreedPagesSoon();
      }
    } else if (!useTray) {
      xembed_.reset();
    }
    // Nothing shows the item (a session without a watcher or a tray, as Wayland without one):
    // said once, as a person looking for it in vain would otherwise never learn why.
    if (!xembed_ && !toldUnshown_) {
      toldUnshown_ = true;
      std::fprintf(stderr,
                   "no panel shows the item: no StatusNotifierWatcher on the session bus and no "
                   "XEmbed tray on the display; counting on, and showing it when one appears\n");
    }
  }

  Want want_;
  ModelCalls& calls_;
  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  bool watcher_ = false;
  bool sniRefused_ = false;
  bool trayWatched_ = false;
  guint reconnectSource_ = 0;
  guint reconnectSeconds_ = 1;
  static constexpr guint kLongestReconnectSeconds = 30;
  bool toldUnshown_ = false;
  std::unique_ptr<SniPresenter> sni_;
  std::unique_ptr<XembedPresenter> xembed_;
};

}  // namespace

std::unique_ptr<PresenterSwitch> startPresenterSwitch(FrontChoice want, ModelCalls& calls) {
  if (want == Want::Headless) return nullptr;
  setDisplayOwner(calls);
  auto controller = std::make_unique<Controller>(want, calls);
  if (!controller->start()) return nullptr;
  return controller;
}

}  // namespace melvar::host::desktop
