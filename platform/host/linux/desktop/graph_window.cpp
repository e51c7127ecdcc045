#include "platform/host/linux/desktop/graph_window.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "platform/host/app/alert.h"

namespace melvar::host::desktop {
namespace {

struct ViewArea {
  ModelCalls& calls;
  std::weak_ptr<MenuItem> item;
};

gboolean drawView(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* area = static_cast<ViewArea*>(data);
  // The menu's own background shows through: the view draws only its content.
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  gtk_render_background(style, cr, 0, 0, gtk_widget_get_allocated_width(widget),
                        gtk_widget_get_allocated_height(widget));
  if (auto item = area->item.lock(); item && item->view()) area->calls.drawView(*item->view(), cr);
  return TRUE;
}

}  // namespace

namespace {

ModelCalls*& displayOwner() {
  static ModelCalls* calls = nullptr;
  return calls;
}

// GTK's own handler ends the process at once when the display goes away (a crashed or closed X
// server), losing the readings since the last save; this one ends it in order instead.
int displayLost(Display*) {
  // The orderly end may touch the dead display again, which comes back here.
  static bool ending = false;
  if (!ending) {
    ending = true;
    if (ModelCalls* calls = displayOwner()) calls->lost();
  }
  _exit(0);
}

}  // namespace

void setDisplayOwner(ModelCalls& calls) {
  displayOwner() = &calls;
}

bool gtkReady() {
  static const bool ready = [] {
    // The meter draws with Cairo only. Probing OpenGL at start maps the whole software
    // renderer (some 50 MiB resident) for nothing; a person's own GDK_GL setting still wins.
    g_setenv("GDK_GL", "disable", FALSE);
    if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(displayLost);
    return true;
  }();
  return ready;
}

// A menu's or a window's first showing makes GTK parse and lay out what it shows, and closing it
// frees much of that again: style nodes, layouts, the popup's surfaces. The heap gives pages back
// to the system only from its top, so those freed pages stay the meter's (half a MiB after the
// first menu) until asked for. Asked a second after the close, by when GTK has let go of them.
void giveBackFreedPagesSoon() {
  static guint pending = 0;
  if (pending != 0) return;
  pending = g_timeout_add_seconds(
      1,
      +[](gpointer) -> gboolean {
        pending = 0;
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

GtkWidget* viewArea(ModelCalls& calls, std::weak_ptr<MenuItem> item, Size size) {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, static_cast<int>(std::ceil(size.width)),
                              static_cast<int>(std::ceil(size.height)));
  auto data = std::make_unique<ViewArea>(ViewArea{calls, std::move(item)});
  // Freed with the handler, when the widget goes.
  g_signal_connect_data(
      area, "draw", G_CALLBACK(drawView), data.release(),
      [](gpointer d, GClosure*) { delete static_cast<ViewArea*>(d); }, GConnectFlags(0));
  return area;
}

std::unique_ptr<GraphWindow> GraphWindow::make(ModelCalls& calls, std::weak_ptr<MenuItem> item) {
  if (!gtkReady()) return nullptr;
  return std::make_unique<GraphWindow>(calls, std::move(item));
}

GraphWindow::GraphWindow(ModelCalls& calls, std::weak_ptr<MenuItem> item)
    : calls_(calls), item_(std::move(item)) {
  // Only an X server lets a window without a parent place itself at the pointer and hold the
  // pointer as a menu does. Elsewhere (Wayland) it is a small dialog that the compositor places
  // and that closes when it loses the focus: as a popup it would be refused for want of a parent.
  popup_ = GDK_IS_X11_DISPLAY(gdk_display_get_default());
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "vostrel");
  gtk_window_set_decorated(GTK_WINDOW(window_), popup_ ? FALSE : TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window_),
                           popup_ ? GDK_WINDOW_TYPE_HINT_POPUP_MENU : GDK_WINDOW_TYPE_HINT_DIALOG);
  if (popup_) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_MOUSE);
  area_ = viewArea(calls_, item_, Size{330, 260});
  gtk_container_add(GTK_CONTAINER(window_), area_);
  gtk_widget_show(area_);
  g_signal_connect(window_, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                     if (event->keyval != GDK_KEY_Escape) return FALSE;
                     static_cast<GraphWindow*>(self)->hide();
                     return TRUE;
                   }),
                   this);
  // Like a menu, it holds the pointer while open: a click anywhere else, or another program
  // taking it, closes it. It can hold the pointer only once the window manager has put it on
  // screen, which is some time after it was mapped (KWin: not viewable yet).
  g_signal_connect_swapped(window_, "map-event", G_CALLBACK(+[](gpointer self) -> gboolean {
                             auto* graph = static_cast<GraphWindow*>(self);
                             // Once a showing: raising a window maps it again on Wayland.
                             if (!graph->focusAsked_) {
                               graph->focusAsked_ = true;
                               gtk_window_present_with_time(GTK_WINDOW(graph->window_),
                                                            graph->shownAt_);
                             }
                             graph->grab();
                             return FALSE;
                           }),
                           this);
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(
      window_, "button-press-event",
      G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer self) -> gboolean {
        const int w = gtk_widget_get_allocated_width(widget);
        const int h = gtk_widget_get_allocated_height(widget);
        const bool outside = event->window != gtk_widget_get_window(widget) || event->x < 0 ||
                             event->y < 0 || event->x >= w || event->y >= h;
        auto* graph = static_cast<GraphWindow*>(self);
        if (outside) {
          graph->hide();
        } else if (!graph->focused_) {
          // The pointer is ours, so the window manager never saw this click: ask it for the
          // focus as of the click, so that Escape reaches the window.
          gtk_window_present_with_time(GTK_WINDOW(widget), event->time);
        }
        return outside;
      }),
      this);
  // Under a window manager the keyboard stays the desktop's: its own keys (switching windows)
  // work, and the window closes when it loses the focus, as a menu would. Without one the focus
  // comes and goes on its own, and the window holds the keyboard too instead.
  g_signal_connect(window_, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* graph = static_cast<GraphWindow*>(self);
                     if (graph->visible_) graph->focused_ = true;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* graph = static_cast<GraphWindow*>(self);
                     if (graph->focused_ && graph->underWindowManager()) graph->hide();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "grab-broken-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GraphWindow*>(self)->hide();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GraphWindow*>(self)->hide();
                     return TRUE;
                   }),
                   this);
}

GraphWindow::~GraphWindow() {
  if (grabRetry_ != 0) g_source_remove(grabRetry_);
  if (visible_) tellShown(false);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

bool GraphWindow::underWindowManager() const {
  if (!popup_) return true;  // a compositor
  GdkScreen* screen = gtk_widget_get_screen(window_);
  return GDK_IS_X11_SCREEN(screen) &&
         gdk_x11_screen_supports_net_wm_hint(
             screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")) == TRUE;
}

void GraphWindow::show(guint32 time) {
  if (!visible_) {
    visible_ = true;
    focused_ = false;
    focusAsked_ = false;
    tellShown(true);
  }
  // Shown with the click's time as its user time, which a window manager weighs before it gives
  // a new window the focus; or raised, as of that time, when it already shows. Some give a window
  // of a menu's kind the focus only when it asks once it is on screen (openbox): see map-event.
  shownAt_ = time != 0 ? time : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(window_), shownAt_);
  grabTries_ = kGrabTries;
  grab();
}

void GraphWindow::grab() {
  if (!visible_ || grabbed_ || !popup_ || grabRetry_ != 0) return;
  GdkWindow* window = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  if (window == nullptr || seat == nullptr) return;
  const GdkSeatCapabilities what =
      underWindowManager() ? GDK_SEAT_CAPABILITY_ALL_POINTING : GDK_SEAT_CAPABILITY_ALL;
  const GdkGrabStatus status =
      gdk_window_is_viewable(window) == TRUE
          ? gdk_seat_grab(seat, window, what, FALSE, nullptr, nullptr, nullptr, nullptr)
          : GDK_GRAB_NOT_VIEWABLE;
  grabbed_ = status == GDK_GRAB_SUCCESS;
  // Not on screen yet, or a panel's menu still holding the pointer as it closes: again soon.
  if (grabbed_ || grabTries_ <= 0) return;
  --grabTries_;
  grabRetry_ = g_timeout_add(
      kGrabRetryMs,
      +[](gpointer self) -> gboolean {
        auto* graph = static_cast<GraphWindow*>(self);
        graph->grabRetry_ = 0;
        graph->grab();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GraphWindow::hide() {
  if (!visible_) return;
  visible_ = false;
  focused_ = false;
  if (grabRetry_ != 0) {
    g_source_remove(grabRetry_);
    grabRetry_ = 0;
  }
  if (grabbed_) {
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
    grabbed_ = false;
  }
  gtk_widget_hide(window_);
  tellShown(false);
  giveBackFreedPagesSoon();
}

void GraphWindow::tellShown(bool shown) {
  if (auto item = item_.lock(); item && item->view()) calls_.viewShown(*item->view(), shown);
}

void GraphWindow::redraw() {
  if (visible_) gtk_widget_queue_draw(area_);
}

namespace {

GtkWidget* alertDialog = nullptr;  // the one on screen, if any

void closeAlert(GtkWidget* dialog, gint, gpointer) {
  gtk_widget_destroy(dialog);
  alertDialog = nullptr;
  Alert::dismiss();
}

}  // namespace

// One dialog at a time, as the model has one alert at a time: a new alert while one shows takes
// its place in the same window (500 failing clicks made 500 windows).
void showAlertDialog(const char* message, const char* informative) {
  if (!gtkReady()) return;
  const bool secondary = informative != nullptr && informative[0] != '\0';
  if (alertDialog != nullptr) {
    g_object_set(alertDialog, "text", message, "secondary-text", secondary ? informative : nullptr,
                 nullptr);
    gtk_window_present(GTK_WINDOW(alertDialog));
    return;
  }
  alertDialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                       GTK_BUTTONS_OK, "%s", message);
  if (secondary) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alertDialog), "%s", informative);
  }
  gtk_window_set_title(GTK_WINDOW(alertDialog), "vostrel");
  g_signal_connect(alertDialog, "response", G_CALLBACK(closeAlert), nullptr);
  gtk_widget_show_all(alertDialog);
}

}  // namespace melvar::host::desktop
