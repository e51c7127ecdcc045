// GTK pieces both presenters use: the graph in a small window of its own (closed by Escape, a
// click elsewhere or, under a window manager, lost focus), the graph as a drawing area, and
// alerts as message dialogs.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_GRAPH_WINDOW_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_GRAPH_WINDOW_H

#include <gtk/gtk.h>

#include <memory>

#include "platform/host/linux/desktop/status_model.h"

namespace melvar::host::desktop {

// GTK on the session's display, initialised once; false without a display.
bool gtkReady();
// Whom to tell, before GTK is started, when the display goes away for good.
void setDisplayOwner(ModelCalls& calls);

// Once what a closed menu or window held is freed (shortly after it closed), gives the heap's
// free pages back to the system.
void giveBackFreedPagesSoon();

// A drawing area of the view's size that draws the view of `item`.
GtkWidget* viewArea(ModelCalls& calls, std::weak_ptr<MenuItem> item, Size size);

class GraphWindow {
 public:
  // Null without a display.
  static std::unique_ptr<GraphWindow> make(ModelCalls& calls, std::weak_ptr<MenuItem> item);
  ~GraphWindow();
  GraphWindow(const GraphWindow&) = delete;
  GraphWindow& operator=(const GraphWindow&) = delete;

  // Shows it, or brings it to the top when it shows; `time` is the X server time of the click
  // that asked for it (0 when the host sent none), which window managers want before they give
  // a window the focus.
  void show(guint32 time = 0);
  void hide();
  void redraw();
  bool visible() const { return visible_; }

  GraphWindow(ModelCalls& calls, std::weak_ptr<MenuItem> item);  // use make()

 private:
  void tellShown(bool shown);
  void grab();
  bool underWindowManager() const;

  ModelCalls& calls_;
  std::weak_ptr<MenuItem> item_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  bool popup_ = true;  // placed at the pointer, holding it like a menu (X11 only)
  bool visible_ = false;
  bool grabbed_ = false;
  bool focused_ = false;                // has had the focus since it was shown
  bool focusAsked_ = false;             // has asked for it once on screen
  guint32 shownAt_ = GDK_CURRENT_TIME;  // the time of the click that asked for it
  int grabTries_ = 0;
  guint grabRetry_ = 0;
  static constexpr int kGrabTries = 100;
  static constexpr guint kGrabRetryMs = 50;
};

// A dialog with the model's two texts and its one button; the model has already had its answer.
void showAlertDialog(const char* message, const char* informative);

}  // namespace melvar::host::desktop

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_GRAPH_WINDOW_H
