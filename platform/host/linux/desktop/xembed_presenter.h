// The status item as a window of our own docked in an XEmbed system tray (a GtkPlug sent with
// SYSTEM_TRAY_REQUEST_DOCK), exactly as wide as the item, with a GTK menu that holds the graph
// as a drawing area.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_XEMBED_PRESENTER_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_XEMBED_PRESENTER_H

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/linux/desktop/square_title.h"
#include "platform/host/linux/desktop/status_model.h"

namespace melvar::host::desktop {

class XembedPresenter {
 public:
  // `undocked` runs when the tray lets the window go (it quit or restarts).
  XembedPresenter(ModelCalls& calls, std::function<void()> undocked);
  ~XembedPresenter();
  XembedPresenter(const XembedPresenter&) = delete;
  XembedPresenter& operator=(const XembedPresenter&) = delete;

  // Asks the tray that owns the selection to dock the window; false without one.
  bool dock();
  void present(const StatusModel& model);

  // What assistive technology and tests reach: the docked window, its drawing, the menu's rows.
  GtkWidget* plug() const { return plug_; }
  GtkWidget* statusArea() const { return area_; }
  const std::vector<GtkWidget*>& menuItems() const { return items_; }
  const std::vector<GtkWidget*>& views() const { return views_; }
  // The tray's foreground colour from _NET_SYSTEM_TRAY_COLORS, when it sets one.
  const std::optional<GdkRGBA>& trayInk() const { return trayInk_; }

 private:
  void renderPicture();
  // The visual the tray asks its icons to use (_NET_SYSTEM_TRAY_VISUAL), null when it names
  // none.
  static GdkVisual* trayVisual(unsigned long owner);
  // Whether the panel around the docked window is dark, from its pixels; none before the
  // window shows.
  std::optional<bool> panelIsDark();
  void readTrayColours();
  static GdkFilterReturn trayFilter(GdkXEvent* xevent, GdkEvent*, gpointer self);
  void buildMenu(const StatusModel& model);
  void updateMenu(const StatusModel& model);
  // The model's item behind row `index` of the menu, null when it is gone.
  std::shared_ptr<MenuItem> itemAt(size_t index) const;
  void drawStatus(GtkWidget* widget, cairo_t* cr);
  void openMenu(GdkEvent* event);

  ModelCalls& calls_;
  std::function<void()> undocked_;
  GtkWidget* plug_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  std::vector<GtkWidget*> items_;
  std::vector<GtkWidget*> views_;
  std::vector<std::weak_ptr<MenuItem>> modelItems_;  // the model's item behind each of items_
  std::vector<bool> submenuItem_;
  std::vector<guint32> keys_;  // each item's key equivalent, 0 for none
  bool updating_ = false;
  bool menuOpen_ = false;
  bool presented_ = false;
  bool rebuildPending_ = false;
  unsigned layoutSerial_ = 0;
  unsigned pictureSerial_ = 0;
  unsigned viewSerial_ = 0;
  double length_ = 0;
  Size pictureSize_;
  std::string accessibleName_;
  std::string accessibleValue_;
  std::string tooltip_;
  unsigned long trayWindow_ = 0;  // the tray whose colours are followed
  bool filtering_ = false;
  std::optional<GdkRGBA> trayInk_;
  bool trayAlpha_ = false;  // the window has the tray's visual with alpha
  std::optional<bool> panelDark_;
  std::optional<GdkRGBA> panelColour_;  // the panel's mean colour around the window
  cairo_surface_t* picture_ = nullptr;  // the model's picture, alpha carrying the ink
  // The square layout, for a tray that makes the window square: drawn when first needed.
  cairo_surface_t* squarePicture(int pixels, bool lightInk);
  SquareLines squareLines_{"-", "-"};
  cairo_surface_t* square_ = nullptr;
  int squarePixels_ = 0;
  bool squareLight_ = false;
};

// True when a tray owns the system tray selection of the default screen.
bool trayPresent();
// Calls `changed` whenever a tray takes the selection (the MANAGER message on the root window).
void watchTray(std::function<void()> changed);

}  // namespace melvar::host::desktop

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_XEMBED_PRESENTER_H
