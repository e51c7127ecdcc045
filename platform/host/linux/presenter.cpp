// The presenter of a session: headless, or the desktop's, shown the model at the end of every
// wake-up of the main loop.
#include "platform/host/presenter.h"

#include <cairo.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/host/app/alert.h"
#include "platform/host/app/application.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/app/status_bar.h"
#include "platform/host/gfx/graphics.h"
#include "platform/host/linux/desktop/presenter_switch.h"

namespace melvar::host {
namespace {

class HeadlessPresenter : public Presenter {
 public:
  std::string_view name() const override { return "headless"; }
  void present() override {}
};

template <typename T>
void assignIfDifferent(T& stored, const T& value, bool& changed) {
  if (stored == value) return;
  stored = value;
  changed = true;
}

class DesktopPresenter : public Presenter, public desktop::ModelCalls {
 public:
  // Starts the desktop's presenters; false leaves the process headless.
  bool open(FrontChoice choice) {
    presenters_ = desktop::startPresenterSwitch(choice, *this);
    if (!presenters_) {
      const char* want = choice == FrontChoice::Sni      ? "sni"
                         : choice == FrontChoice::XEmbed ? "xembed"
                                                         : "auto";
      std::fprintf(stderr,
                   "the desktop front (%s) could not start: the display or session bus cannot "
                   "be used; running headless\n",
                   want);
      return false;
    }
    return true;
  }

  std::string_view name() const override { return presenters_ ? presenters_->name() : "headless"; }

  void present() override {
    if (!presenters_) return;
    StatusBar& bar = StatusBar::system();
    read(bar.items().empty() ? nullptr : bar.items().front().get());
    if (!redrawPending_ && viewsWantRedraw()) {
      redrawPending_ = true;
      ++model_.viewSerial;
    }
    // Only the alert showing now: one run since the last present replaced any before it.
    if (Alert::runCount() != alertsShown_) {
      alertsShown_ = Alert::runCount();
      if (const std::optional<Alert::Shown>& alert = Alert::showing()) {
        presenters_->showAlert(alert->message, alert->informative);
      }
    }
    // The presenters compare what they are given with what they sent, and send only changes.
    presenters_->present(model_);
    // Held only while presented: an item the model lets go of is gone, as for any other reader.
    model_.rows.clear();
  }

  void finish() override {
    if (presenters_) presenters_->finish();
  }

  bool drawPicture(cairo_t* cr, double scale) override {
    cairo_save(cr);
    cairo_scale(cr, scale, scale);
    // A picture is tinted through its alpha, which colour (subpixel) smoothing would split into
    // three; a toolkit in the process may have made that the default.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    bool drawn = false;
    if (picture_) {
      GraphicsContext context(cr, picture_->size().height, picture_->isFlipped());
      drawn = picture_->draw(context, Rect{{0, 0}, picture_->size()});
    } else if (!model_.title.empty()) {
      // Before its first picture the status item shows its plain title in its font.
      AttributedString plain(model_.title, TextAttributes{font_, Color::black(), std::nullopt});
      GraphicsContext context(cr, model_.picture.height, true);
      plain.drawAtPoint(context, Point{0, 0});
      drawn = true;
    }
    cairo_restore(cr);
    return drawn;
  }

  void drawView(View& view, cairo_t* cr) override {
    cairo_save(cr);
    GraphicsContext context(cr, view.frame().size.height, view.isFlipped());
    view.drawRect(context, view.bounds());
    cairo_restore(cr);
    view.setNeedsDisplay(false);
    redrawPending_ = false;
  }

  // Whatever the desktop sends is done from the loop's own task list, never inside the
  // desktop's callback: an action may end the process, and the reply to the click must get out
  // first.
  void choose(const std::shared_ptr<MenuItem>& item) override {
    std::weak_ptr<MenuItem> target = item;
    RunLoop::main().post([target] {
      if (auto chosen = target.lock()) chosen->choose();
    });
  }

  void menuWillOpen() override { openMenu(true); }
  void menuDidClose() override { openMenu(false); }

  // A view shown in a window of its own sits in that window while it shows, not in the menu's:
  // hosts say the menu closed just before or just after the click that opened the window, and
  // the view would stop redrawing for good with the menu.
  void viewShown(View& view, bool shown) override {
    if (shown) {
      if (view.window() != &ownWindow_) {
        menuWindow_ = view.window();
        view.setWindow(&ownWindow_);
      }
      ownWindow_.visible = true;
      view.setNeedsDisplay(true);
      return;
    }
    ownWindow_.visible = false;
    // Back in the menu it came from, unless the menu has let go of it meanwhile.
    if (view.window() == &ownWindow_) view.setWindow(menuWindow_);
  }

  void refresh() override {
    RunLoop::main().post([] {});  // a wake-up, at whose end the model goes out whole
  }

  void lost() override {
    Application::shared().terminate(nullptr);
    // A delegate that answered Later waits for the main loop, which cannot run without the
    // display (GLib refuses to run it from here): it finishes now, saving on the way.
    Application::shared().finishPendingTermination();
    // A delegate that refused to end now: the toolkit cannot go on, so the process cannot.
    currentPresenter().finish();
    _exit(0);
  }

 private:
  // What the presenters need that they cannot read off an item: what the status item shows, the
  // menu's items depth first, and the serials that tell what changed since the last wake-up.
  struct RowKind {
    std::weak_ptr<MenuItem> item;
    int parent = -1;
    bool separator = false;
    bool submenu = false;
    bool view = false;
    bool toggle = false;
  };

  void read(const StatusItem* status) {
    bool changed = false;
    bool layout = false;
    bool pictureChanged = false;
    model_.rows.clear();
    if (status != nullptr) {
      const StatusBarButton& button = status->button();
      assignIfDifferent(model_.title, button.attributedTitle().string(), changed);
      assignIfDifferent(model_.tooltip, button.toolTip(), changed);
      assignIfDifferent(model_.accessibilityLabel, button.accessibilityLabel(), changed);
      assignIfDifferent(model_.accessibilityValue, button.accessibilityValue(), changed);
      const bool imageOnly = button.imagePosition() == ImagePosition::ImageOnly && button.image();
      const std::shared_ptr<Image> picture = imageOnly ? button.image() : nullptr;
      if (picture != picture_) {
        picture_ = picture;
        pictureChanged = true;
      }
      if (!picture_ && !(font_ == button.font())) {
        font_ = button.font();
        pictureChanged = true;
      }
      Size size = picture_ ? picture_->size() : Size{};
      if (!picture_) {
        AttributedString plain(model_.title, TextAttributes{font_, Color::black(), std::nullopt});
        size = plain.size();
        size.width = std::ceil(size.width);
        size.height = std::ceil(size.height);
      }
      if (!(size == model_.picture)) {
        model_.picture = size;
        pictureChanged = true;
      }
      assignIfDifferent(model_.length, button.frame().size.width, changed);
      if (!picture_ && changed) pictureChanged = true;  // the plain title is the picture
      if (status->menu()) walk(*status->menu(), -1, layout);
    }
    if (model_.rows.size() != kinds_.size()) {
      kinds_.resize(model_.rows.size());
      layout = true;
    }
    if (pictureChanged) ++model_.pictureSerial;
    if (layout) ++model_.layoutSerial;
  }

  void walk(const Menu& menu, int parent, bool& layout) {
    for (const auto& item : menu.items()) {
      const size_t index = model_.rows.size();
      model_.rows.push_back(desktop::StatusModel::Row{item, parent});
      if (index == kinds_.size()) {
        kinds_.emplace_back();
        layout = true;
      }
      RowKind& kind = kinds_[index];
      assignIfDifferent(kind.parent, parent, layout);
      assignIfDifferent(kind.separator, item->isSeparatorItem(), layout);
      assignIfDifferent(kind.submenu, static_cast<bool>(item->submenu()), layout);
      assignIfDifferent(kind.view, static_cast<bool>(item->view()), layout);
      assignIfDifferent(kind.toggle, item->hasState(), layout);
      if (kind.item.lock() != item) {
        kind.item = item;
        layout = true;
      }
      if (item->submenu()) walk(*item->submenu(), static_cast<int>(index), layout);
    }
  }

  // Views that asked to be redrawn since the last wake-up, cleared as the desktop draws them.
  bool viewsWantRedraw() const {
    for (const desktop::StatusModel::Row& row : model_.rows) {
      if (row.item->view() && row.item->view()->needsDisplay()) return true;
    }
    return false;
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

  desktop::StatusModel model_;
  std::vector<RowKind> kinds_;
  Window ownWindow_;              // the window of the view shown apart from the menu
  Window* menuWindow_ = nullptr;  // where that view sits otherwise
  std::shared_ptr<Image> picture_;
  Font font_ = Font::systemFont(13);
  bool redrawPending_ = false;
  std::uint64_t alertsShown_ = 0;
  // Last, so that it goes first: the presenters may call back while they close.
  std::unique_ptr<desktop::PresenterSwitch> presenters_;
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

Presenter& currentPresenter() {
  return *current();
}

void startPresenter() {
  static bool started = false;
  if (started) return;
  started = true;
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  const char* forced = std::getenv("VOSTREL_FRONT");
  const FrontChoice choice =
      chooseFront(forced != nullptr ? std::optional<std::string_view>(forced) : std::nullopt,
                  set("DISPLAY") || set("WAYLAND_DISPLAY"), set("DBUS_SESSION_BUS_ADDRESS"));
  if (choice == FrontChoice::Headless) return;
  // Lives as long as the process: the presenters call it.
  static DesktopPresenter desktop;
  if (!desktop.open(choice)) return;
  current() = &desktop;
  // The last thing of every wake-up, before the wait in which GLib sends what it starts: the
  // model is as the wake-up left it.
  RunLoop::main().addWaitHook([] { desktop.present(); });
}

}  // namespace melvar::host
