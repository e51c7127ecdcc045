// GTK pieces both presenters use: the graph in a small window of its own (closed by Escape or a
// click elsewhere), the graph as a drawing area, and alerts as message dialogs.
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

// A drawing area of the view's size that draws the view of `item`.
GtkWidget* viewArea(ModelCalls& calls, std::weak_ptr<MenuItem> item, Size size);

class GraphWindow {
 public:
  // Null without a display.
  static std::unique_ptr<GraphWindow> make(ModelCalls& calls, std::weak_ptr<MenuItem> item);
  ~GraphWindow();
  GraphWindow(const GraphWindow&) = delete;
  GraphWindow& operator=(const GraphWindow&) = delete;

  void show();
  void hide();
  void redraw();
  bool visible() const { return visible_; }

  GraphWindow(ModelCalls& calls, std::weak_ptr<MenuItem> item);  // use make()

 private:
  void tellShown(bool shown);

  ModelCalls& calls_;
  std::weak_ptr<MenuItem> item_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  bool visible_ = false;
  bool grabbed_ = false;
};

// A dialog with the model's two texts and its one button; the model has already had its answer.
void showAlertDialog(const char* message, const char* informative);

}  // namespace melvar::host::desktop

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_GRAPH_WINDOW_H
