#include "platform/host/linux/desktop/xembed_presenter.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/linux/desktop/graph_window.h"
#include "platform/host/linux/desktop/pixmap.h"
#include "platform/host/linux/desktop/square_title.h"

namespace melvar::host::desktop {
namespace {

constexpr long kSystemTrayRequestDock = 0;

// Whether `ink` stands out from `ground` by at least the 3:1 luminance contrast that small
// shapes need to be told apart (a tray may announce its theme's text colour for a panel of
// another colour).
bool readsOn(const GdkRGBA& ink, const GdkRGBA& ground) {
  auto luminance = [](const GdkRGBA& c) {
    auto linear = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
  };
  const double a = luminance(ink), b = luminance(ground);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05) >= 3;
}

Atom trayAtom(Display* display, int screen) {
  char name[64];
  std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
  return XInternAtom(display, name, False);
}

Display* xDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

// Up to `length` 32-bit items of the window's property `name`; none when the window is gone or
// the property is missing or of another type (a tray may announce anything, or go at any time).
std::vector<unsigned long> windowProperty(Display* display, ::Window window, const char* name,
                                          Atom type, long length) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  const int status =
      XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, length, False, type,
                         &actualType, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  std::vector<unsigned long> items;
  if (status == Success && data != nullptr && actualType == type && format == 32) {
    // Xlib hands format-32 items over as longs, whatever the size of a long.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

// X's own window id (the model has a Window of its own).
::Window trayOwner() {
  Display* display = xDisplay();
  if (display == nullptr) return None;
  return XGetSelectionOwner(display, trayAtom(display, DefaultScreen(display)));
}

std::function<void()>& trayWatcher() {
  static std::function<void()> watcher;
  return watcher;
}

GdkFilterReturn rootFilter(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(xevent);
  Display* display = xDisplay();
  if (display == nullptr || event->type != ClientMessage) return GDK_FILTER_CONTINUE;
  const XClientMessageEvent& message = event->xclient;
  if (message.message_type == XInternAtom(display, "MANAGER", False) &&
      static_cast<Atom>(message.data.l[1]) == trayAtom(display, DefaultScreen(display))) {
    if (trayWatcher()) trayWatcher()();
  }
  return GDK_FILTER_CONTINUE;
}

// In GTK's own theme the menu's submenu arrow and its marks are symbolic SVG icons, and to
// recolour one GTK maps its SVG loader and with it librsvg, libxml2 and ICU: about 10 MiB
// resident for a 16-pixel arrow and a check mark, kept for the rest of the run. GTK carries the
// same pictures as PNGs, which at scale 1 give the same pixels through the loader it already
// has. Another theme, or icon theme, draws its own: it keeps them. At a larger scale the PNGs
// would be blown up, so there the theme's icons stay too.
void keepMenuIconsOffSvg(GtkWidget* anchor) {
  static GtkCssProvider* provider = nullptr;
  static std::string applied;
  GtkSettings* settings = gtk_widget_get_settings(anchor);
  gchar* theme = nullptr;
  gchar* icons = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, "gtk-icon-theme-name", &icons, nullptr);
  std::string themeName = theme != nullptr ? theme : "";
  const std::string iconName = icons != nullptr ? icons : "";
  g_free(theme);
  g_free(icons);
  // GTK_THEME wins over the setting, as "name" or "name:variant".
  if (const char* forced = g_getenv("GTK_THEME"); forced != nullptr && *forced != '\0') {
    themeName = std::string(forced).substr(0, std::string(forced).find(':'));
  }
  const bool scaleOne = gtk_widget_get_scale_factor(anchor) == 1;
  const bool ownTheme = themeName == "Adwaita" || themeName == "Adwaita-dark";
  const bool ownIcons = iconName == "Adwaita";
  std::string css;
  if (scaleOne && ownIcons) {
    css +=
        "menu menuitem arrow:dir(ltr) { -gtk-icon-source: -gtk-recolor(url(\"resource:///org/gtk/"
        "libgtk/icons/16x16/status/pan-end-symbolic.symbolic.png\")); }\n"
        "menu menuitem arrow:dir(rtl) { -gtk-icon-source: -gtk-recolor(url(\"resource:///org/gtk/"
        "libgtk/icons/16x16/status/pan-start-symbolic.symbolic.png\")); }\n";
  }
  if (scaleOne && ownTheme) {
    css +=
        "menu menuitem check:checked { -gtk-icon-source: -gtk-recolor(url(\"resource:///org/gtk/"
        "libgtk/theme/Adwaita/assets/check-symbolic.symbolic.png\")); }\n"
        "menu menuitem check:indeterminate { -gtk-icon-source: -gtk-recolor(url(\"resource:///org/"
        "gtk/libgtk/theme/Adwaita/assets/dash-symbolic.symbolic.png\")); }\n";
  }
  if (provider != nullptr && css == applied) return;
  if (provider == nullptr) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(anchor),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  applied = css;
}

}  // namespace

bool trayPresent() {
  return gtkReady() && trayOwner() != None;
}

void watchTray(std::function<void()> changed) {
  if (!gtkReady() || xDisplay() == nullptr) return;
  const bool first = !trayWatcher();
  trayWatcher() = std::move(changed);
  if (!first) return;
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
  gdk_window_add_filter(root, rootFilter, nullptr);
}

XembedPresenter::XembedPresenter(ModelCalls& calls, std::function<void()> undocked)
    : calls_(calls), undocked_(std::move(undocked)) {}

XembedPresenter::~XembedPresenter() {
  if (filtering_) gdk_window_remove_filter(nullptr, &XembedPresenter::trayFilter, this);
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (plug_ != nullptr) {
    g_signal_handlers_disconnect_by_data(plug_, this);
    gtk_widget_destroy(plug_);
    g_object_unref(plug_);
  }
  if (accel_ != nullptr) g_object_unref(accel_);
  if (picture_ != nullptr) cairo_surface_destroy(picture_);
  if (square_ != nullptr) cairo_surface_destroy(square_);
}

bool XembedPresenter::dock() {
  if (!gtkReady()) return false;
  Display* display = xDisplay();
  const ::Window owner = trayOwner();
  if (display == nullptr || owner == None) return false;

  accessibleName_.clear();
  tooltip_.clear();
  plug_ = gtk_plug_new(0);
  g_object_ref_sink(plug_);
  gtk_window_set_title(GTK_WINDOW(plug_), "vostrel");
  area_ = gtk_drawing_area_new();
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK);
  gtk_container_add(GTK_CONTAINER(plug_), area_);
  g_signal_connect(area_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer self) {
                     static_cast<XembedPresenter*>(self)->drawStatus(w, cr);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(
      area_, "button-press-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
        if (event->type != GDK_BUTTON_PRESS) return FALSE;
        static_cast<XembedPresenter*>(self)->openMenu(reinterpret_cast<GdkEvent*>(event));
        return TRUE;
      }),
      this);
  // The tray going away unembeds the plug, which GTK reports as a delete request; the
  // window is kept and docked again with the next tray.
  g_signal_connect(plug_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     auto* presenter = static_cast<XembedPresenter*>(self);
                     if (presenter->undocked_) presenter->undocked_();
                     return TRUE;
                   }),
                   this);
  // A panel on another monitor, or a changed GDK_SCALE, asks for the picture at its new scale.
  g_signal_connect(area_, "notify::scale-factor",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<XembedPresenter*>(self)->renderPicture();
                   }),
                   this);
  gtk_widget_set_size_request(area_, std::max(1, static_cast<int>(std::ceil(length_))), 20);
  // Drawn on the panel itself, not on a box of the theme's: in the tray's own visual with a
  // transparent background where it offers one with alpha, else on the panel's own colour.
  GdkVisual* visual = trayVisual(owner);
  trayAlpha_ = visual != nullptr && gdk_visual_get_depth(visual) == 32;
  if (visual != nullptr) gtk_widget_set_visual(plug_, visual);
  gtk_widget_set_app_paintable(plug_, TRUE);
  gtk_widget_set_app_paintable(area_, TRUE);
  gtk_widget_realize(plug_);

  // The tray's colours, and every change of them, for the picture's ink.
  trayWindow_ = owner;
  XSelectInput(display, owner, PropertyChangeMask | StructureNotifyMask);
  if (!filtering_) gdk_window_add_filter(nullptr, &XembedPresenter::trayFilter, this);
  filtering_ = true;
  readTrayColours();

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = owner;
  event.xclient.message_type = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = kSystemTrayRequestDock;
  event.xclient.data.l[2] = static_cast<long>(gtk_plug_get_id(GTK_PLUG(plug_)));
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  XSendEvent(display, owner, False, NoEventMask, &event);
  XSync(display, False);
  const bool refused = gdk_x11_display_error_trap_pop(gdk_display_get_default()) != 0;
  if (refused) return false;  // the owner went away in between
  gtk_widget_show_all(plug_);
  return true;
}

GdkVisual* XembedPresenter::trayVisual(unsigned long owner) {
  const std::vector<unsigned long> id =
      windowProperty(xDisplay(), owner, "_NET_SYSTEM_TRAY_VISUAL", XA_VISUALID, 1);
  if (id.size() != 1) return nullptr;
  return gdk_x11_screen_lookup_visual(gdk_screen_get_default(), static_cast<VisualID>(id[0]));
}

std::optional<bool> XembedPresenter::panelIsDark() {
  // Read at every drawing: the panel may paint itself (or change) after the window docked.
  if (plug_ == nullptr) return std::nullopt;
  GdkWindow* window = gtk_widget_get_window(plug_);
  if (window == nullptr || !gdk_window_is_viewable(window)) return std::nullopt;
  // The panel's pixels in the columns just left and right of the window, inside the tray
  // (rows above and below may be outside it); their median, as an icon beside may be in them.
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  const int w = gdk_window_get_width(window);
  const int h = gdk_window_get_height(window);
  GdkWindow* root = gdk_get_default_root_window();
  struct Sample {
    double luma;
    double red, green, blue;
  };
  std::vector<Sample> samples;
  for (const int column : {x - 1, x + w}) {
    if (column < 0 || y < 0 || column >= gdk_window_get_width(root) ||
        y + h > gdk_window_get_height(root)) {
      continue;
    }
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, column, y, 1, h);
    if (pixels == nullptr) continue;
    const guchar* p = gdk_pixbuf_get_pixels(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    for (int i = 0; i < h; ++i) {
      const guchar* px = p + static_cast<size_t>(i) * stride;
      samples.push_back(Sample{0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2], px[0] / 255.0,
                               px[1] / 255.0, px[2] / 255.0});
    }
    g_object_unref(pixels);
  }
  if (samples.empty()) return std::nullopt;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end(),
                   [](const Sample& a, const Sample& b) { return a.luma < b.luma; });
  const Sample& middle = samples[samples.size() / 2];
  panelDark_ = middle.luma < 128;
  panelColour_ = GdkRGBA{middle.red, middle.green, middle.blue, 1};
  return panelDark_;
}

GdkFilterReturn XembedPresenter::trayFilter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* presenter = static_cast<XembedPresenter*>(self);
  auto* event = static_cast<XEvent*>(xevent);
  Display* display = xDisplay();
  if (display != nullptr && event->type == PropertyNotify &&
      event->xproperty.window == presenter->trayWindow_ &&
      event->xproperty.atom == XInternAtom(display, "_NET_SYSTEM_TRAY_COLORS", False)) {
    presenter->readTrayColours();
  }
  return GDK_FILTER_CONTINUE;
}

void XembedPresenter::readTrayColours() {
  Display* display = xDisplay();
  if (display == nullptr || trayWindow_ == 0) return;
  std::optional<GdkRGBA> ink;
  // Twelve 16-bit channels: foreground, error, warning, success; the foreground is the ink.
  const std::vector<unsigned long> values =
      windowProperty(display, trayWindow_, "_NET_SYSTEM_TRAY_COLORS", XA_CARDINAL, 12);
  if (values.size() >= 3) {
    ink = GdkRGBA{(values[0] & 0xffff) / 65535.0, (values[1] & 0xffff) / 65535.0,
                  (values[2] & 0xffff) / 65535.0, 1.0};
  }
  const bool changed =
      ink.has_value() != trayInk_.has_value() || (ink && !gdk_rgba_equal(&*ink, &*trayInk_));
  trayInk_ = ink;
  if (changed && area_ != nullptr) gtk_widget_queue_draw(area_);
}

void XembedPresenter::drawStatus(GtkWidget* widget, cairo_t* cr) {
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  // The panel behind the window, read once a drawing: the panel may paint itself (or change)
  // after the window docked.
  const std::optional<bool> dark = panelIsDark();
  // A cleared pixel is seen through only where something blends the window into the panel:
  // a compositing manager, or a tray that does it itself. MATE's offers alpha but leaves the
  // blending to the manager, and without one showed the picture on black; there the panel's
  // own colour goes behind it, as for a tray without alpha.
  const bool blended =
      trayAlpha_ && (gdk_screen_is_composited(gtk_widget_get_screen(widget)) || !dark);
  if (blended) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
  } else if (dark && panelColour_) {
    // No alpha: the panel's own colour, read around the window, so that the picture sits on
    // the panel and not on a box of the theme's.
    gdk_cairo_set_source_rgba(cr, &*panelColour_);
    cairo_paint(cr);
  }
  if (picture_ == nullptr) return;
  // A template picture: in the tray's own foreground colour where it says one that stands out
  // from the panel, else light or dark as the panel behind the window is dark or light, else
  // the theme's.
  GdkRGBA ink{};
  if (trayInk_ && (!dark || !panelColour_ || readsOn(*trayInk_, *panelColour_))) {
    ink = *trayInk_;
  } else if (dark) {
    ink = *dark ? GdkRGBA{1, 1, 1, 1} : GdkRGBA{0, 0, 0, 1};
  } else {
    gtk_style_context_get_color(style, gtk_style_context_get_state(style), &ink);
  }
  // A tray that gives the window less than the picture's width (one that makes every icon a
  // square) gets the square layout, at the window's pixels.
  if (width < static_cast<int>(std::floor(pictureSize_.width))) {
    const int side = std::min(width, height);
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    const bool lightInk = 0.2126 * ink.red + 0.7152 * ink.green + 0.0722 * ink.blue > 0.5;
    cairo_surface_t* square = squarePicture(side * scale, lightInk);
    if (square == nullptr) return;
    cairo_set_source_surface(cr, square, std::floor((width - side) / 2.0),
                             std::floor((height - side) / 2.0));
    cairo_paint(cr);
    return;
  }
  // Centred in the window, as the item's length leaves room on both sides; the picture is held
  // at the window's scale, so its size in points is its pixels over that.
  double sx = 1;
  double sy = 1;
  cairo_surface_get_device_scale(picture_, &sx, &sy);
  const int pw = static_cast<int>(std::ceil(cairo_image_surface_get_width(picture_) / sx));
  const int ph = static_cast<int>(std::ceil(cairo_image_surface_get_height(picture_) / sy));
  const double x = std::floor((width - pw) / 2.0);
  const double y = std::floor((height - ph) / 2.0);
  gdk_cairo_set_source_rgba(cr, &ink);
  cairo_mask_surface(cr, picture_, x, y);
}

cairo_surface_t* XembedPresenter::squarePicture(int pixels, bool lightInk) {
  if (square_ != nullptr && squarePixels_ == pixels && squareLight_ == lightInk) return square_;
  if (square_ != nullptr) cairo_surface_destroy(square_);
  square_ = nullptr;
  const Pixels drawn = renderSquareTitle(squareLines_, pixels, squareInks(lightInk));
  if (drawn.argb.empty()) return nullptr;
  square_ =
      surfaceOf(drawn, area_ != nullptr ? std::max(1, gtk_widget_get_scale_factor(area_)) : 1);
  squarePixels_ = pixels;
  squareLight_ = lightInk;
  return square_;
}

void XembedPresenter::present(const StatusModel& model) {
  if (!presented_ || model.pictureSerial != pictureSerial_) {
    pictureSize_ = model.picture;
    squareLines_ = squareLines(model.title);
    if (square_ != nullptr) cairo_surface_destroy(square_);
    square_ = nullptr;
    renderPicture();
  }
  // The item's name and what it reads out, for screen readers.
  const std::string& name =
      !model.accessibilityLabel.empty() ? model.accessibilityLabel : std::string("vostrel");
  const std::string& value = model.accessibilityValue;
  if (plug_ != nullptr && (name != accessibleName_ || value != accessibleValue_)) {
    accessibleName_ = name;
    accessibleValue_ = value;
    for (GtkWidget* widget : {plug_, area_}) {
      AtkObject* accessible = gtk_widget_get_accessible(widget);
      atk_object_set_name(accessible, name.c_str());
      atk_object_set_description(accessible, value.c_str());
    }
  }
  // On hover the docked picture tells what the menu's details say, as the item's tooltip does
  // in the other panels.
  if (area_ != nullptr && model.tooltip != tooltip_) {
    tooltip_ = model.tooltip;
    gtk_widget_set_tooltip_text(area_, tooltip_.empty() ? nullptr : tooltip_.c_str());
  }
  if (model.length != length_) {
    length_ = model.length;
    if (area_ != nullptr) {
      gtk_widget_set_size_request(area_, std::max(1, static_cast<int>(std::ceil(length_))), 20);
    }
  }
  bool rebuild = !presented_ || model.layoutSerial != layoutSerial_ || rebuildPending_;
  for (size_t i = 0; !rebuild && i < model.rows.size() && i < items_.size(); ++i) {
    const MenuItem& item = *model.rows[i].item;
    if (item.isSeparatorItem() || item.view()) continue;
    // A mark that comes or goes changes the kind of row.
    rebuild = (stateNumber(item) != 0) != GTK_IS_CHECK_MENU_ITEM(items_[i]);
  }
  if (rebuild) {
    if (menuOpen_) {
      rebuildPending_ = true;  // not under the person's pointer; when the menu closes
    } else {
      buildMenu(model);
    }
  }
  updateMenu(model);
  if (model.viewSerial != viewSerial_) {
    for (GtkWidget* view : views_) gtk_widget_queue_draw(view);
  }
  viewSerial_ = model.viewSerial;
  layoutSerial_ = model.layoutSerial;
  pictureSerial_ = model.pictureSerial;
  presented_ = true;
}

void XembedPresenter::renderPicture() {
  if (picture_ != nullptr) cairo_surface_destroy(picture_);
  picture_ = nullptr;
  // Drawn at the window's scale, so a 2x panel gets twice the pixels, not a blown-up picture.
  const int scale = area_ != nullptr ? std::max(1, gtk_widget_get_scale_factor(area_)) : 1;
  Pixels pixels = renderStatusPicture(calls_, pictureSize_, scale);
  if (!pixels.argb.empty()) picture_ = surfaceOf(pixels, scale);
  if (area_ != nullptr) gtk_widget_queue_draw(area_);
}

void XembedPresenter::buildMenu(const StatusModel& model) {
  rebuildPending_ = false;
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (accel_ == nullptr) accel_ = gtk_accel_group_new();
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  gtk_menu_set_accel_group(GTK_MENU(menu_), accel_);
  items_.assign(model.rows.size(), nullptr);
  modelItems_.assign(items_.size(), {});
  submenuItem_.assign(items_.size(), false);
  keys_.assign(items_.size(), 0);
  views_.clear();
  std::vector<GtkWidget*> submenus(items_.size(), nullptr);
  for (size_t i = 0; i < model.rows.size(); ++i) {
    const MenuItem& item = *model.rows[i].item;
    const int parentRow = model.rows[i].parent;
    GtkWidget* widget = nullptr;
    if (item.isSeparatorItem()) {
      widget = gtk_separator_menu_item_new();
    } else if (item.view()) {
      widget = gtk_menu_item_new();
      GtkWidget* view = viewArea(calls_, model.rows[i].item, item.view()->frame().size);
      gtk_container_add(GTK_CONTAINER(widget), view);
      views_.push_back(view);
      // Not a row to choose: it only shows the graph.
      gtk_widget_set_sensitive(widget, FALSE);
    } else {
      // As on the menu bar, only a row whose state is on (or mixed) shows a mark.
      widget = stateNumber(item) != 0 ? gtk_check_menu_item_new_with_label(item.title().c_str())
                                      : gtk_menu_item_new_with_label(item.title().c_str());
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                         auto* presenter = static_cast<XembedPresenter*>(self);
                         if (presenter->updating_) return;
                         const auto index = static_cast<size_t>(
                             GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "vostrel-item")));
                         if (presenter->submenuItem_[index]) return;
                         if (auto chosen = presenter->itemAt(index))
                           presenter->calls_.choose(chosen);
                       }),
                       this);
      const std::string& key = item.keyEquivalent();
      if (key.size() == 1 && key[0] != '\0') {
        keys_[i] = static_cast<guint32>(key[0]);
        const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(key[0]));
        gtk_widget_add_accelerator(widget, "activate", accel_, keyval, GDK_CONTROL_MASK,
                                   GTK_ACCEL_VISIBLE);
      }
    }
    g_object_set_data(G_OBJECT(widget), "vostrel-item", GINT_TO_POINTER(static_cast<int>(i)));
    items_[i] = widget;
    modelItems_[i] = model.rows[i].item;
    submenuItem_[i] = item.submenu() != nullptr;
    if (item.submenu()) {
      GtkWidget* submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      submenus[i] = submenu;
    }
    const bool nested = parentRow >= 0 && static_cast<size_t>(parentRow) < i &&
                        submenus[static_cast<size_t>(parentRow)];
    GtkWidget* parent = nested ? submenus[static_cast<size_t>(parentRow)] : menu_;
    gtk_menu_shell_append(GTK_MENU_SHELL(parent), widget);
    gtk_widget_show_all(widget);
  }
  // The key equivalents, which GTK shows beside the items, work while the menu is open.
  g_signal_connect(menu_, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                     auto* presenter = static_cast<XembedPresenter*>(self);
                     if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
                     const guint32 typed =
                         gdk_keyval_to_unicode(gdk_keyval_to_lower(event->keyval));
                     for (size_t i = 0; i < presenter->keys_.size(); ++i) {
                       if (presenter->keys_[i] == 0 || presenter->keys_[i] != typed) continue;
                       gtk_menu_shell_deactivate(GTK_MENU_SHELL(presenter->menu_));
                       if (auto chosen = presenter->itemAt(i)) presenter->calls_.choose(chosen);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(menu_, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer self) {
                     auto* presenter = static_cast<XembedPresenter*>(self);
                     presenter->menuOpen_ = false;
                     presenter->calls_.menuDidClose();
                     giveBackFreedPagesSoon();
                     if (presenter->rebuildPending_) presenter->calls_.refresh();
                   }),
                   this);
}

std::shared_ptr<MenuItem> XembedPresenter::itemAt(size_t index) const {
  return index < modelItems_.size() ? modelItems_[index].lock() : nullptr;
}

void XembedPresenter::updateMenu(const StatusModel& model) {
  updating_ = true;
  for (size_t i = 0; i < model.rows.size() && i < items_.size(); ++i) {
    const MenuItem& item = *model.rows[i].item;
    GtkWidget* widget = items_[i];
    if (item.isHidden()) {
      gtk_widget_hide(widget);
    } else {
      gtk_widget_show(widget);
    }
    if (item.view()) {
      // The graph's name for screen readers, on the row and on the drawing.
      const char* label = item.view()->accessibilityLabel().c_str();
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(widget));
      for (GtkWidget* named : {widget, view}) {
        AtkObject* accessible = named != nullptr ? gtk_widget_get_accessible(named) : nullptr;
        if (accessible == nullptr || g_strcmp0(atk_object_get_name(accessible), label) == 0)
          continue;
        atk_object_set_name(accessible, label);
        atk_object_set_description(accessible, label);
      }
    }
    if (item.isSeparatorItem() || item.view()) continue;
    gtk_widget_set_sensitive(widget, item.isEnabled());
    if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(widget)), item.title().c_str()) != 0) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.title().c_str());
    }
    if (GTK_IS_CHECK_MENU_ITEM(widget)) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), stateNumber(item) > 0);
      gtk_check_menu_item_set_inconsistent(GTK_CHECK_MENU_ITEM(widget), stateNumber(item) < 0);
    }
  }
  updating_ = false;
}

void XembedPresenter::openMenu(GdkEvent* event) {
  if (menu_ == nullptr) return;
  // The delegate runs first (login state, graph redraw), then the menu shows the result.
  menuOpen_ = true;
  calls_.menuWillOpen();
  // Read at every opening: the theme or the panel's scale may have changed since the last.
  keepMenuIconsOffSvg(area_);
  gtk_menu_popup_at_widget(GTK_MENU(menu_), area_, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           event);
}

}  // namespace melvar::host::desktop
