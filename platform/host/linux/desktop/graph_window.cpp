#include "platform/host/linux/desktop/graph_window.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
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
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "vostrel");
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_POPUP_MENU);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_MOUSE);
  area_ = viewArea(calls_, item_, Size{330, 260});
  gtk_container_add(GTK_CONTAINER(window_), area_);
  g_signal_connect(window_, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                     if (event->keyval != GDK_KEY_Escape) return FALSE;
                     static_cast<GraphWindow*>(self)->hide();
                     return TRUE;
                   }),
                   this);
  // Like a menu, it holds the pointer and the keyboard while open: a click anywhere else, or
  // another program taking them, closes it. (Focus alone cannot say so: without a window
  // manager, or as a panel's menu closes, the focus comes and goes on its own.)
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(
      window_, "button-press-event",
      G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer self) -> gboolean {
        const int w = gtk_widget_get_allocated_width(widget);
        const int h = gtk_widget_get_allocated_height(widget);
        const bool outside = event->window != gtk_widget_get_window(widget) || event->x < 0 ||
                             event->y < 0 || event->x >= w || event->y >= h;
        if (outside) static_cast<GraphWindow*>(self)->hide();
        return outside;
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
  if (visible_) tellShown(false);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void GraphWindow::show() {
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  GdkWindow* window = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  if (window != nullptr && seat != nullptr && !grabbed_) {
    grabbed_ = gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_ALL, FALSE, nullptr, nullptr,
                             nullptr, nullptr) == GDK_GRAB_SUCCESS;
  }
  if (!visible_) tellShown(true);
  visible_ = true;
}

void GraphWindow::hide() {
  if (!visible_) return;
  visible_ = false;
  if (grabbed_) {
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
    grabbed_ = false;
  }
  gtk_widget_hide(window_);
  tellShown(false);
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
