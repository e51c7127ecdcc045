// The presenter of a session: headless, or the desktop fronts fed with snapshots of the model
// at the end of every wake-up of the main loop.
#include "platform/host/linux/desktop/front.h"

#include <cairo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/host/app/alert.h"
#include "platform/host/app/application.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/app/status_bar.h"
#include "platform/host/gfx/graphics.h"
#include "platform/host/linux/desktop/model_snapshot.h"
#include "platform/host/linux/desktop/module_abi.h"
#include "platform/host/presenter.h"

namespace melvar::host {
namespace linux_host {
namespace {

class HeadlessPresenter : public Presenter {
 public:
  std::string_view name() const override { return "headless"; }
  void present() override {}
};

class DesktopPresenter : public Presenter {
 public:
  DesktopPresenter() {
    host_.context = this;
    host_.draw_picture = [](void* self, cairo_t* cr, double scale) {
      return static_cast<DesktopPresenter*>(self)->drawPicture(cr, scale) ? 1 : 0;
    };
    host_.draw_view = [](void* self, int item, cairo_t* cr) {
      return static_cast<DesktopPresenter*>(self)->drawView(item, cr) ? 1 : 0;
    };
    host_.choose = [](void* self, int item) { static_cast<DesktopPresenter*>(self)->choose(item); };
    host_.menu_will_open = [](void* self) { static_cast<DesktopPresenter*>(self)->openMenu(true); };
    host_.menu_did_close = [](void* self) {
      static_cast<DesktopPresenter*>(self)->openMenu(false);
    };
    host_.view_shown = [](void* self, int item, int shown) {
      static_cast<DesktopPresenter*>(self)->viewShown(item, shown != 0);
    };
    host_.lost = [](void*) {
      Application::shared().terminate(nullptr);
      // A delegate that refused to end now: the toolkit cannot go on, so the process cannot.
      currentPresenter().finish();
      _exit(0);
    };
    host_.refresh = [](void* self) {
      static_cast<DesktopPresenter*>(self)->first_ = true;
      RunLoop::main().post([] {});  // a wake-up, at whose end the model goes out whole
    };
  }

  // Starts the front; false leaves the process headless.
  bool open(FrontChoice choice) {
    const char* want = choice == FrontChoice::Sni      ? "sni"
                       : choice == FrontChoice::XEmbed ? "xembed"
                                                       : "auto";
    if (desktop::openDesktopFront(want, &host_, &front_) != 0) {
      front_ = {};
      std::fprintf(stderr,
                   "the desktop front (%s) could not start: the display or session bus cannot "
                   "be used; running headless\n",
                   want);
      return false;
    }
    return true;
  }

  std::string_view name() const override {
    return front_.name != nullptr ? front_.name(front_.self) : "headless";
  }

  void present() override {
    if (front_.present == nullptr) return;
    StatusBar& bar = StatusBar::system();
    const StatusItem* item = bar.items().empty() ? nullptr : bar.items().front().get();
    bool changed = snapshot_.update(item);
    if (!redrawPending_ && takeViewRedraws(snapshot_)) {
      redrawPending_ = true;
      ++viewSerial_;
      changed = true;
    }
    // Only the alert showing now: one run since the last present replaced any before it.
    if (Alert::runCount() != alertsShown_) {
      alertsShown_ = Alert::runCount();
      if (const std::optional<Alert::Shown>& alert = Alert::showing()) {
        front_.show_alert(front_.self, alert->message.c_str(), alert->informative.c_str());
      }
    }
    if (!changed && !first_) return;
    first_ = false;
    VostrelModel model = snapshot_.model();
    model.view_serial = viewSerial_;
    front_.present(front_.self, &model);
  }

  void finish() override {
    if (front_.finish != nullptr) front_.finish(front_.self);
  }

 private:
  bool drawPicture(cairo_t* cr, double scale) {
    cairo_save(cr);
    cairo_scale(cr, scale, scale);
    // A picture is tinted through its alpha, which colour (subpixel) smoothing would split into
    // three; a toolkit in the process may have made that the default.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    bool drawn = false;
    if (const auto& picture = snapshot_.picture()) {
      GraphicsContext context(cr, picture->size().height, picture->isFlipped());
      drawn = picture->draw(context, Rect{{0, 0}, picture->size()});
    } else if (!snapshot_.plainTitle().empty()) {
      AttributedString plain(snapshot_.plainTitle(),
                             TextAttributes{snapshot_.font(), Color::black(), std::nullopt});
      GraphicsContext context(cr, snapshot_.model().picture_height, true);
      plain.drawAtPoint(context, Point{0, 0});
      drawn = true;
    }
    cairo_restore(cr);
    return drawn;
  }

  bool drawView(int index, cairo_t* cr) {
    auto item = snapshot_.item(index);
    if (!item || !item->view()) return false;
    View& view = *item->view();
    cairo_save(cr);
    GraphicsContext context(cr, view.frame().size.height, view.isFlipped());
    view.drawRect(context, view.bounds());
    cairo_restore(cr);
    view.setNeedsDisplay(false);
    redrawPending_ = false;
    return true;
  }

  // Whatever the desktop sends is done from the loop's own task list, never inside the
  // desktop's callback: an action may end the process, and the reply to the click must get out
  // first.
  void choose(int index) {
    std::weak_ptr<MenuItem> target = snapshot_.item(index);
    RunLoop::main().post([target] {
      if (auto item = target.lock()) item->choose();
    });
  }

  void openMenu(bool open) {
    StatusBar& bar = StatusBar::system();
    if (bar.items().empty()) return;
    std::weak_ptr<StatusItem> status = bar.items().front();
    RunLoop::main().post([status, open] {
      auto item = status.lock();
      if (!item || !item->menu()) return;
      // Some hosts never say the menu closed: every opening is one, told to the delegate.
      if (item->menu()->isOpen()) item->closeMenu();
      if (open) item->openMenu();
    });
  }

  void viewShown(int index, bool shown) {
    auto item = snapshot_.item(index);
    if (!item || !item->view() || item->view()->window() == nullptr) return;
    item->view()->window()->visible = shown;
    if (shown) item->view()->setNeedsDisplay(true);
  }

  VostrelHost host_{};
  VostrelFront front_{};
  ModelSnapshot snapshot_;
  unsigned viewSerial_ = 0;
  bool redrawPending_ = false;
  bool first_ = true;
  std::uint64_t alertsShown_ = 0;
};

HeadlessPresenter& headless() {
  static HeadlessPresenter presenter;
  return presenter;
}

Presenter*& current() {
  static Presenter* presenter = &headless();
  return presenter;
}

}  // namespace

FrontChoice chooseFront(std::optional<std::string_view> front, bool haveDisplay,
                        bool haveSessionBus) {
  if (front == "headless") return FrontChoice::Headless;
  if (front == "sni") return FrontChoice::Sni;
  if (front == "xembed") return FrontChoice::XEmbed;
  return haveDisplay || haveSessionBus ? FrontChoice::Auto : FrontChoice::Headless;
}

}  // namespace linux_host

Presenter& currentPresenter() {
  return *linux_host::current();
}

void startPresenter() {
  using linux_host::FrontChoice;
  static bool started = false;
  if (started) return;
  started = true;
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  const char* forced = std::getenv("VOSTREL_FRONT");
  const FrontChoice choice = linux_host::chooseFront(
      forced != nullptr ? std::optional<std::string_view>(forced) : std::nullopt,
      set("DISPLAY") || set("WAYLAND_DISPLAY"), set("DBUS_SESSION_BUS_ADDRESS"));
  if (choice == FrontChoice::Headless) return;
  // Lives as long as the process: the module holds pointers into it.
  static linux_host::DesktopPresenter desktop;
  if (!desktop.open(choice)) return;
  linux_host::current() = &desktop;
  // The last thing of every wake-up, before the wait in which GLib sends what it starts: the
  // model is as the wake-up left it.
  RunLoop::main().addWaitHook([] { desktop.present(); });
}

}  // namespace melvar::host
