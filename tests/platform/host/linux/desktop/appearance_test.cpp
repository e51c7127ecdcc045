// How the item reaches people beyond its pixels, and how its pixels suit the panel: the texts
// screen readers get (ATK on the docked window and menu, Title/ToolTip and the menu's labels on the
// bus), the ink chosen for light, dark and unknown panels, and the picture at the panel's scale.
// The presenters run in this process on a private bus and an Xvfb display with trayer, fed with
// models made here; everything is read back as a host or an assistive technology would.
// clang-format off
// Before Xlib, whose None macro would break gtest's names.
#include <gtest/gtest.h>
// clang-format on
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/host/linux/desktop/graph_window.h"
#include "platform/host/linux/desktop/sni_presenter.h"
#include "platform/host/linux/desktop/square_title.h"
#include "platform/host/linux/desktop/xembed_presenter.h"
#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/session_bus.h"
#include "tests/platform/host/linux/desktop/x_display.h"

namespace melvar::desktop_test {
namespace {

using host::desktop::SniPresenter;
using host::desktop::XembedPresenter;

constexpr const char* kGraphLabel = "История загрузки и отдачи за пять минут";
constexpr double kPictureWidth = 20;
constexpr double kPictureHeight = 16;

// The test's status picture, in points: a block, and a bar half a point wide that only a
// picture drawn at 2x covers whole pixels of.
class TestCalls : public host::desktop::ModelCalls {
 public:
  bool drawPicture(cairo_t* cr, double scale) override {
    cairo_scale(cr, scale, scale);
    cairo_rectangle(cr, 3, 4, 10, 8);
    cairo_rectangle(cr, 15.5, 4, 0.5, 8);
    cairo_fill(cr);
    return true;
  }
  void drawView(host::View&, cairo_t*) override {}
  void choose(const std::shared_ptr<host::MenuItem>&) override {}
  void menuWillOpen() override {}
  void menuDidClose() override {}
  void viewShown(host::View&, bool) override {}
  void refresh() override {}
  void lost() override {}
};

// A model of two rows, the graph and the quit item, with the status texts given.
struct ModelState {
  const char* title;
  const char* tooltip;
  const char* label;
  const char* value;
  const char* graphLabel;
};

host::desktop::StatusModel build(const ModelState& state, unsigned serial) {
  auto graph = std::make_shared<host::MenuItem>();
  auto view = std::make_shared<host::View>(host::Rect{{0, 0}, {330, 260}});
  view->setAccessibilityLabel(state.graphLabel);
  graph->setView(view);
  graph->setEnabled(false);
  host::desktop::StatusModel model;
  model.rows = {{graph}, {std::make_shared<host::MenuItem>("Завершить vostrel", "", "q")}};
  model.title = state.title;
  model.tooltip = state.tooltip;
  model.accessibilityLabel = state.label;
  model.accessibilityValue = state.value;
  model.length = kPictureWidth + 6;
  model.picture = host::Size{kPictureWidth, kPictureHeight};
  model.pictureSerial = serial;
  model.layoutSerial = 1;
  return model;
}

// A method call answered while this thread runs the main context, as the presenters serve from it.
Variant callAsync(GDBusConnection* bus, const std::string& destination, const char* path,
                  const char* iface, const char* method, GVariant* args) {
  struct Result {
    GVariant* reply = nullptr;
    bool done = false;
  } result;
  g_dbus_connection_call(
      bus, destination.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        r->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        r->done = true;
      },
      &result);
  while (!result.done) g_main_context_iteration(nullptr, TRUE);
  return Variant(result.reply);
}

Variant itemProperty(GDBusConnection* bus, const std::string& item, const char* name) {
  Variant reply = callAsync(bus, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                            "Get", g_variant_new("(ss)", kItem, name));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return Variant(value);
}

// The label of every row of the menu, in order: what a screen reader says for it.
std::vector<std::string> rowLabels(GDBusConnection* bus, const std::string& item) {
  std::vector<std::string> labels;
  Variant reply = callAsync(bus, item, "/MenuBar", kMenu, "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return labels;
  GVariant* children = nullptr;
  g_variant_get(reply.get(), "(u(ia{sv}@av))", nullptr, nullptr, nullptr, &children);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = nullptr;
    g_variant_get_child(children, i, "v", &child);
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", nullptr, &props, nullptr);
    const char* label = nullptr;
    labels.push_back(g_variant_lookup(props, "label", "&s", &label) ? label : "-");
    g_variant_unref(props);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  return labels;
}

std::string atkName(GtkWidget* widget) {
  const char* name = atk_object_get_name(gtk_widget_get_accessible(widget));
  return name != nullptr ? name : "";
}
std::string atkDescription(GtkWidget* widget) {
  const char* text = atk_object_get_description(gtk_widget_get_accessible(widget));
  return text != nullptr ? text : "";
}

// A fake desktop portal on the private bus: answers the colour-scheme setting and can change it.
class Portal {
 public:
  Portal(const std::string& address, int scheme) : scheme_(scheme) {
    bus_ = connectToBus(address);
    if (bus_ == nullptr) return;
    static const char* xml = R"xml(<node><interface name="org.freedesktop.portal.Settings">
      <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
      <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
      </interface></node>)xml";
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          const char* space = nullptr;
          const char* key = nullptr;
          g_variant_get(parameters, "(&s&s)", &space, &key);
          if (g_strcmp0(space, "org.freedesktop.appearance") != 0 ||
              g_strcmp0(key, "color-scheme") != 0) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
            return;
          }
          // Wrapped twice, as the portal sends it.
          const int scheme = static_cast<Portal*>(self)->scheme_;
          g_dbus_method_invocation_return_value(
              invocation,
              g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme))));
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    Variant owned(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  }
  ~Portal() {
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
  }
  void change(int scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(
        bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                      g_variant_new_uint32(static_cast<guint32>(scheme))),
        nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  int scheme_;
};

struct Rgba {
  int a, r, g, b;
};

// One pixel of an IconPixmap entry: (width, height, ARGB bytes).
Rgba pixmapPixel(GVariant* entry, int x, int y) {
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get(entry, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  Rgba pixel{-1, -1, -1, -1};
  const size_t at = (static_cast<size_t>(y) * width + x) * 4;
  if (x < width && y < height && at + 3 < size) {
    pixel = Rgba{data[at], data[at + 1], data[at + 2], data[at + 3]};
  }
  g_variant_unref(bytes);
  return pixel;
}

// The sizes of its entries, all of them squares (-1 for an entry that is not).
std::vector<int> squareSizes(GVariant* list) {
  std::vector<int> sizes;
  for (gsize i = 0; list != nullptr && i < g_variant_n_children(list); ++i) {
    gint32 width = 0, height = 0;
    g_variant_get_child(list, i, "(ii@ay)", &width, &height, nullptr);
    sizes.push_back(width == height ? width : -1);
  }
  return sizes;
}

// Its square entry of `size` pixels, null when there is none.
Variant squareEntry(GVariant* list, int size) {
  for (gsize i = 0; list != nullptr && i < g_variant_n_children(list); ++i) {
    Variant entry(g_variant_get_child_value(list, i));
    gint32 width = 0, height = 0;
    g_variant_get(entry.get(), "(ii@ay)", &width, &height, nullptr);
    if (width == size && height == size) return entry;
  }
  return nullptr;
}

// The opaque pixels of an entry by what they are: the square's light inks (for a dark panel),
// its dark inks (for a light one), or the black of an outline.
struct Inked {
  int light = 0, dark = 0, black = 0;
};
Inked inked(GVariant* entry) {
  Inked found;
  if (entry == nullptr) return found;
  gint32 width = 0, height = 0;
  g_variant_get(entry, "(ii@ay)", &width, &height, nullptr);
  auto near = [](const Rgba& p, host::desktop::Ink ink) {
    return std::abs(p.r - ink.red) + std::abs(p.g - ink.green) + std::abs(p.b - ink.blue) < 40;
  };
  const host::desktop::SquareInks light = host::desktop::squareInks(true);
  const host::desktop::SquareInks dark = host::desktop::squareInks(false);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgba p = pixmapPixel(entry, x, y);
      if (p.a != 255) continue;
      if (near(p, light.down) || near(p, light.up)) ++found.light;
      if (near(p, dark.down) || near(p, dark.up)) ++found.dark;
      if (p.r + p.g + p.b < 60) ++found.black;
    }
  }
  return found;
}

class Appearance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveProgram("dbus-daemon") || !haveXTools() || !haveProgram("trayer"))
      GTEST_SKIP() << "needs dbus-daemon, Xvfb, the X tools and trayer (scripts/setup)";
    ASSERT_TRUE(startPrivateBus(bus_, home_, address_));
    // GLib reads these once, so they are set before anything asks.
    fs::create_directories(home_.path() / "config");
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    client_ = connectToBus(address_);
    ASSERT_NE(client_, nullptr);
  }

  void TearDown() override {
    sni_.reset();
    xembed_.reset();
    pumpGlib();
    if (client_ != nullptr) g_object_unref(client_);
    tray_.kill();
    display_.kill();
    bus_.kill();
  }

  // Xvfb and trayer, and GTK on them.
  void startTray(const char* scale = nullptr) {
    ASSERT_TRUE(display_.start());
    setenv("DISPLAY", display_.name().c_str(), 1);
    if (scale != nullptr) setenv("GDK_SCALE", scale, 1);
    ASSERT_TRUE(tray_.start(
        {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
        {"DISPLAY=" + display_.name()}, home_.log()));
    ASSERT_TRUE(host::desktop::gtkReady());
    ASSERT_TRUE(waitFor([&] { return host::desktop::trayPresent(); }))
        << "no tray on " << display_.name();
  }

  void dockXembed() {
    xembed_ = std::make_unique<XembedPresenter>(calls_, [] {});
    ASSERT_TRUE(xembed_->dock());
    ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(xembed_->plug()); }, pumpGlib));
  }

  // One model shown in the docked window, once the tray has given it the model's width.
  void presentDocked() {
    const host::desktop::StatusModel built =
        build({"↓ 1 КБ/с\n↑ 2 КБ/с", "", "vostrel", "", kGraphLabel}, 1);
    xembed_->present(built);
    ASSERT_TRUE(waitFor(
        [&] { return gtk_widget_get_allocated_width(xembed_->statusArea()) >= kPictureWidth + 6; },
        pumpGlib));
  }

  void startSni() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session, nullptr);
    item_ = g_dbus_connection_get_unique_name(session);
    sni_ = std::make_unique<SniPresenter>(session, calls_, [] {});
    g_object_unref(session);
    ASSERT_TRUE(sni_->start());
  }

  // The status area drawn as the tray would show it, at the window's scale.
  cairo_surface_t* drawArea(int& width, int& height, int& scale) {
    GtkWidget* area = xembed_->statusArea();
    width = gtk_widget_get_allocated_width(area);
    height = gtk_widget_get_allocated_height(area);
    scale = gtk_widget_get_scale_factor(area);
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(surface, scale, scale);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(area, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
  }

  // The colour of the block's middle in the drawn status area.
  Rgba blockColour() {
    int width = 0, height = 0, scale = 1;
    cairo_surface_t* surface = drawArea(width, height, scale);
    const int x0 = static_cast<int>(std::floor((width - kPictureWidth) / 2.0));
    const int y0 = static_cast<int>(std::floor((height - kPictureHeight) / 2.0));
    const auto* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const std::uint32_t p = *reinterpret_cast<const std::uint32_t*>(
        data + static_cast<size_t>((y0 + 8) * scale) * stride + (x0 + 8) * scale * 4);
    cairo_surface_destroy(surface);
    return Rgba{static_cast<int>(p >> 24), static_cast<int>((p >> 16) & 0xff),
                static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }

  // The docked drawing's top-left pixel, where the picture leaves the background.
  Rgba cornerColour() {
    int width = 0, height = 0, scale = 1;
    cairo_surface_t* surface = drawArea(width, height, scale);
    const std::uint32_t p =
        *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface));
    cairo_surface_destroy(surface);
    return Rgba{static_cast<int>(p >> 24), static_cast<int>((p >> 16) & 0xff),
                static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }

  void setTrayColours(std::optional<std::array<unsigned long, 3>> foreground) {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const Window owner = XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False));
    const Atom colours = XInternAtom(x, "_NET_SYSTEM_TRAY_COLORS", False);
    if (foreground) {
      unsigned long values[12] = {(*foreground)[0], (*foreground)[1], (*foreground)[2]};
      XChangeProperty(x, owner, colours, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(values), 12);
    } else {
      XDeleteProperty(x, owner, colours);
    }
    XSync(x, False);
  }

  TempHome home_;
  Child bus_;
  Child tray_;
  XDisplay display_{home_};
  std::string address_;
  std::string item_;
  GDBusConnection* client_ = nullptr;
  TestCalls calls_;
  std::unique_ptr<XembedPresenter> xembed_;
  std::unique_ptr<SniPresenter> sni_;
};

TEST_F(Appearance, ScreenReadersAndTooltipsGetTheModelsTextsOnBothFronts) {
  ASSERT_NO_FATAL_FAILURE(startTray());
  ASSERT_NO_FATAL_FAILURE(dockXembed());
  ASSERT_NO_FATAL_FAILURE(startSni());
  struct Case {
    ModelState state;
    const char* name;          // the item's name: ATK name, SNI Title
    const char* value;         // what it reads out: ATK description
    const char* tooltipTitle;  // SNI tooltip: the speeds on one line
  } cases[] = {
      {{"↓ 1,2 МБ/с\n↑ 30 КБ/с", "Сеть: wg0", "vostrel", "↓ 1,2 МБ/с\n↑ 30 КБ/с", kGraphLabel},
       "vostrel",
       "↓ 1,2 МБ/с\n↑ 30 КБ/с",
       "↓ 1,2 МБ/с ↑ 30 КБ/с"},
      // The model moved on: every text follows, the graph's label too.
      {{"↓ 0 Б/с\n↑ 0 Б/с", "Нет сети", "vostrel", "↓ 0 Б/с\n↑ 0 Б/с", "График"},
       "vostrel",
       "↓ 0 Б/с\n↑ 0 Б/с",
       "↓ 0 Б/с ↑ 0 Б/с"},
      // Before the first render the button has no texts yet: still named, the title read out.
      {{"vostrel", "", "", "", kGraphLabel}, "vostrel", "", "vostrel"},
  };
  unsigned serial = 0;
  for (const Case& c : cases) {
    const host::desktop::StatusModel built = build(c.state, ++serial);
    xembed_->present(built);
    sni_->present(built);
    pumpGlib();
    SCOPED_TRACE(c.state.title);
    EXPECT_EQ(atkName(xembed_->plug()), c.name);
    EXPECT_EQ(atkName(xembed_->statusArea()), c.name);
    EXPECT_EQ(atkDescription(xembed_->plug()), c.value);
    // The docked picture's tooltip: the details, as the item's tooltip body.
    gchar* docked = gtk_widget_get_tooltip_text(xembed_->statusArea());
    EXPECT_STREQ(docked, *c.state.tooltip != '\0' ? c.state.tooltip : nullptr);
    g_free(docked);
    ASSERT_EQ(xembed_->views().size(), 1u);
    EXPECT_EQ(atkName(xembed_->menuItems()[0]), c.state.graphLabel);
    EXPECT_EQ(atkName(xembed_->views()[0]), c.state.graphLabel);

    Variant title = itemProperty(client_, item_, "Title");
    ASSERT_TRUE(title);
    EXPECT_STREQ(g_variant_get_string(title.get(), nullptr), c.name);
    Variant tooltip = itemProperty(client_, item_, "ToolTip");
    ASSERT_TRUE(tooltip);
    const char* head = nullptr;
    const char* body = nullptr;
    g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &head, &body);
    EXPECT_STREQ(head, c.tooltipTitle);
    EXPECT_STREQ(body, c.state.tooltip);
    EXPECT_EQ(rowLabels(client_, item_),
              (std::vector<std::string>{c.state.graphLabel, "Завершить vostrel"}));
  }
}

TEST_F(Appearance, TheSniPictureIsInkedForThePanelsShade) {
  struct Case {
    const char* what;
    std::optional<int> portal;  // the portal's color-scheme, none when no portal runs
    const char* settings;       // GTK's settings.ini, null for none
    bool lightInk;
    bool outline;
  } cases[] = {
      {"nothing known", std::nullopt, nullptr, true, true},
      {"a dark GTK theme", std::nullopt, "gtk-application-prefer-dark-theme=true", true, false},
      {"a light GTK theme", std::nullopt, "gtk-application-prefer-dark-theme=false", false, false},
      {"the portal says dark", 1, nullptr, true, false},
      {"the portal says light, over a dark theme", 2, "gtk-theme-name=Adwaita-dark", false, false},
      {"the portal has no preference", 0, "gtk-theme-name=Adwaita-dark", true, false},
  };
  auto shows = [](GVariant* list, bool lightInk, bool outline) {
    Variant entry = squareEntry(list, 48);
    const Inked ink = inked(entry.get());
    return (lightInk ? ink.light > 20 && ink.dark == 0 : ink.dark > 20 && ink.light == 0) &&
           (ink.black > 20) == outline;
  };
  const fs::path ini = home_.path() / "config" / "gtk-3.0" / "settings.ini";
  unsigned serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove(ini, ignored);
    if (c.settings != nullptr) {
      fs::create_directories(ini.parent_path());
      std::ofstream(ini) << "[Settings]\n" << c.settings << "\n";
    }
    std::unique_ptr<Portal> portal;
    if (c.portal) portal = std::make_unique<Portal>(address_, *c.portal);
    ASSERT_NO_FATAL_FAILURE(startSni());
    const host::desktop::StatusModel built =
        build({"↓ 1 КБ/с\n↑ 2 КБ/с", "", "vostrel", "", kGraphLabel}, ++serial);
    sni_->present(built);
    // The portal's answer comes on the bus; the first picture may be the fallback's.
    Variant pixmaps;
    ASSERT_TRUE(waitFor(
        [&] {
          pixmaps = itemProperty(client_, item_, "IconPixmap");
          return shows(pixmaps.get(), c.lightInk, c.outline);
        },
        pumpGlib, 5s));
    // The square layout alone, at the sizes square hosts use, their doubles and three times 22:
    // whichever a host takes, the largest or the nearest, it is a square.
    EXPECT_EQ(squareSizes(pixmaps.get()), (std::vector<int>{16, 22, 24, 32, 44, 48, 64}));

    if (c.portal == 2) {
      // The person switches to dark while the meter runs: a new icon in light ink.
      std::vector<std::string> seen;
      guint subscription = g_dbus_connection_signal_subscribe(
          client_, nullptr, kItem, "NewIcon", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant*,
              gpointer out) { static_cast<std::vector<std::string>*>(out)->push_back(name); },
          &seen, nullptr);
      portal->change(1);
      ASSERT_TRUE(waitFor(
          [&] {
            Variant now = itemProperty(client_, item_, "IconPixmap");
            return shows(now.get(), true, false);
          },
          pumpGlib, 5s));
      EXPECT_TRUE(waitFor([&] { return !seen.empty(); }, pumpGlib, 5s));
      g_dbus_connection_signal_unsubscribe(client_, subscription);
    }
    sni_.reset();
    portal.reset();
    pumpGlib();
  }
}

// What a refresh costs the panels on the bus, for the two ways hosts read the item after a
// signal. XFCE's tray reads every property again after each signal (GetAll), LXQt the ones the
// signal names (Get). A title whose digits moved but whose square reads the same sends no new
// icon, a new tooltip waits for the next new icon (a host that reads the item meanwhile reads it
// as it is), and a full read of the item stays small, whatever it holds. A host that reads by
// name is sent every signal that names what changed; once every host has answered a signal with
// a whole read, a refresh sends at most one, and the label waits with the tooltip.
TEST_F(Appearance, ARefreshSendsOnlyWhatChangedAndAFullReadIsSmall) {
  struct Step {
    ModelState state;
    std::vector<std::string> byName;  // what the item sends after it, in any order
    std::vector<std::string> whole;
  } steps[] = {
      {{"↓ 1.21 MB/s\n↑ 30.0 KB/s", "Сеть: wg0", "vostrel", "↓ 1.21 MB/s\n↑ 30.0 KB/s",
        kGraphLabel},
       {},
       {}},
      // The square still reads "1.2M" over "30K": the label only. The host has not yet read
      // after a signal, so how it reads is not known.
      {{"↓ 1.24 MB/s\n↑ 30.0 KB/s", "Сеть: wg0", "vostrel", "↓ 1.24 MB/s\n↑ 30.0 KB/s",
        kGraphLabel},
       {"XAyatanaNewLabel"},
       {"XAyatanaNewLabel"}},
      // Only the details moved.
      {{"↓ 1.24 MB/s\n↑ 30.0 KB/s", "Сеть: eth0", "vostrel", "↓ 1.24 MB/s\n↑ 30.0 KB/s",
        kGraphLabel},
       {},
       {}},
      // A new value in the square: the tooltip goes with it.
      {{"↓ 2.50 MB/s\n↑ 30.0 KB/s", "Сеть: eth0", "vostrel", "↓ 2.50 MB/s\n↑ 30.0 KB/s",
        kGraphLabel},
       {"NewIcon", "NewToolTip", "XAyatanaNewLabel"},
       {"NewIcon"}},
      // Nothing at all.
      {{"↓ 2.50 MB/s\n↑ 30.0 KB/s", "Сеть: eth0", "vostrel", "↓ 2.50 MB/s\n↑ 30.0 KB/s",
        kGraphLabel},
       {},
       {}},
      // The label alone again: to a host that reads all of the item, it waits.
      {{"↓ 2.53 MB/s\n↑ 30.0 KB/s", "Сеть: eth0", "vostrel", "↓ 2.53 MB/s\n↑ 30.0 KB/s",
        kGraphLabel},
       {"XAyatanaNewLabel"},
       {}},
      // A new square and a new name: one signal for a host that reads it all.
      {{"↓ 3.10 MB/s\n↑ 30.0 KB/s", "Сеть: eth0", "vostrel: wg0", "↓ 3.10 MB/s\n↑ 30.0 KB/s",
        kGraphLabel},
       {"NewIcon", "NewTitle", "NewToolTip", "XAyatanaNewLabel"},
       {"NewIcon"}},
  };
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "a host that reads all of the item" : "a host that reads by name");
    ASSERT_NO_FATAL_FAILURE(startSni());
    std::vector<std::string> seen;
    guint subscription = g_dbus_connection_signal_subscribe(
        client_, item_.c_str(), kItem, nullptr, "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant*,
            gpointer out) { static_cast<std::vector<std::string>*>(out)->push_back(name); },
        &seen, nullptr);
    unsigned serial = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.state.title);
      SCOPED_TRACE(step.state.tooltip);
      const host::desktop::StatusModel built = build(step.state, ++serial);
      seen.clear();
      sni_->present(built);
      // The host's read after the signals, a round trip: whatever they were, they have arrived.
      Variant tooltip, label, title;
      Variant all;
      if (whole) {
        all = callAsync(client_, item_, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                        "GetAll", g_variant_new("(s)", kItem));
        ASSERT_TRUE(all);
        GVariant* properties = g_variant_get_child_value(all.get(), 0);
        tooltip =
            Variant(g_variant_lookup_value(properties, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)")));
        label = Variant(g_variant_lookup_value(properties, "XAyatanaLabel", G_VARIANT_TYPE_STRING));
        title = Variant(g_variant_lookup_value(properties, "Title", G_VARIANT_TYPE_STRING));
        g_variant_unref(properties);
      } else {
        tooltip = itemProperty(client_, item_, "ToolTip");
        label = itemProperty(client_, item_, "XAyatanaLabel");
        title = itemProperty(client_, item_, "Title");
      }
      pumpGlib();
      std::vector<std::string> sent = seen;
      std::sort(sent.begin(), sent.end());
      EXPECT_EQ(sent, whole ? step.whole : step.byName);
      // What is read is the item of now, announced or not.
      ASSERT_TRUE(tooltip && label && title);
      const char* details = "";
      g_variant_get_child(tooltip.get(), 3, "&s", &details);
      EXPECT_STREQ(details, step.state.tooltip);
      EXPECT_EQ(std::string(g_variant_get_string(label.get(), nullptr)),
                host::desktop::oneLineLabel(step.state.title));
      EXPECT_STREQ(g_variant_get_string(title.get(), nullptr), step.state.label);
      // Every pixmap is in it, and still it is a few tens of kilobytes, not the hundred and
      // more it was, twice a refresh for XFCE.
      if (all) {
        EXPECT_LT(g_variant_get_size(all.get()), 48u * 1024);
      }
    }
    g_dbus_connection_signal_unsubscribe(client_, subscription);
    sni_.reset();
    pumpGlib();
  }
}

TEST_F(Appearance, TheDockedPictureTakesTheTraysColoursElseContrastsWithThePanel) {
  ASSERT_NO_FATAL_FAILURE(startTray());
  ASSERT_NO_FATAL_FAILURE(dockXembed());
  ASSERT_NO_FATAL_FAILURE(presentDocked());
  // No colours from the tray: black or white, whichever stands out from the panel's own
  // colour, on which it is drawn.
  const Rgba theme = blockColour();
  EXPECT_EQ(theme.a, 255);
  EXPECT_TRUE(theme.r + theme.g + theme.b == 0 || theme.r + theme.g + theme.b == 3 * 255);
  const Rgba ground = cornerColour();
  EXPECT_GT(std::abs((theme.r + theme.g + theme.b) - (ground.r + ground.g + ground.b)), 3 * 128);
  // The tray's colour where it reads on the panel (orange on a dark one, navy on a light one);
  // where it would not (the panel's own shade), the contrasting ink as without colours. Each
  // is a change while the meter runs.
  const bool darkPanel = theme.r == 255;
  struct Case {
    std::optional<std::array<unsigned long, 3>> foreground;
    int r, g, b;
  };
  const Case reads{darkPanel ? std::array<unsigned long, 3>{65535, 32896, 0}
                             : std::array<unsigned long, 3>{0, 0, 32896},
                   darkPanel ? 255 : 0, darkPanel ? 128 : 0, darkPanel ? 0 : 128};
  const Case readsNot{darkPanel ? std::array<unsigned long, 3>{0, 0, 0}
                                : std::array<unsigned long, 3>{65535, 65535, 65535},
                      theme.r, theme.g, theme.b};
  const Case none{std::nullopt, theme.r, theme.g, theme.b};  // the tray stops saying
  const Case cases[] = {reads, readsNot, reads, none};
  for (const Case& c : cases) {
    setTrayColours(c.foreground);
    ASSERT_TRUE(waitFor(
        [&] {
          const Rgba now = blockColour();
          return now.r == c.r && now.g == c.g && now.b == c.b;
        },
        pumpGlib, 5s))
        << c.r << "," << c.g << "," << c.b;
  }
}

TEST_F(Appearance, TheDockedPictureIsDrawnAtTheWindowsScale) {
  if (gdk_display_get_default() != nullptr)
    GTEST_SKIP() << "GTK already started in this process; run this test on its own";
  ASSERT_NO_FATAL_FAILURE(startTray("2"));
  ASSERT_NO_FATAL_FAILURE(dockXembed());
  ASSERT_NO_FATAL_FAILURE(presentDocked());
  int width = 0, height = 0, scale = 1;
  cairo_surface_t* surface = drawArea(width, height, scale);
  ASSERT_EQ(scale, 2);
  const int x0 = static_cast<int>(std::floor((width - kPictureWidth) / 2.0));
  const int y0 = static_cast<int>(std::floor((height - kPictureHeight) / 2.0));
  const auto* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  auto colour = [&](int px, int py) {
    return *reinterpret_cast<const std::uint32_t*>(data + static_cast<size_t>(py) * stride +
                                                   px * 4);
  };
  // The half-point bar covers one whole device pixel: drawn at 2x, not a 1x picture enlarged
  // (which would give two half-covered ones). Full ink is the block's colour.
  const int py = (y0 + 8) * 2;
  const std::uint32_t ink = colour((x0 + 8) * 2, py);
  EXPECT_NE(ink, colour(0, 0));
  EXPECT_EQ(colour(x0 * 2 + 31, py), ink);
  EXPECT_NE(colour(x0 * 2 + 30, py), ink);
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace melvar::desktop_test
