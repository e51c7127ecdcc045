// The graph window the StatusNotifierItem front opens from its menu, driven as panels drive it:
// dbusmenu events on a private bus, the window on an Xvfb display under openbox (or on sway's
// headless backend). It keeps redrawing whatever the host says of the menu around the click,
// closes on Escape, a click elsewhere and lost focus, comes back on top when chosen again, and
// opens on Wayland as a small dialog.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/session_bus.h"
#include "tests/platform/host/linux/desktop/x_display.h"
// Last: its macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace melvar::desktop_test {
namespace {

constexpr int kCallTimeoutMs = 25000;
constexpr uid_t kUnprivileged = 65534;  // sway refuses to run as root

// The meter's item on a private bus, seen from a watcher written here.
class MeterOnBus {
 public:
  bool start(const TempHome& home, const std::vector<std::string>& env,
             const std::vector<std::string>& unset) {
    if (!startPrivateBus(bus_, home, address_)) return false;
    watcher_ = std::make_unique<Watcher>(address_);
    if (watcher_->bus_ == nullptr) return false;
    watcher_->own();
    std::vector<std::string> meterEnv = env;
    meterEnv.insert(meterEnv.end(),
                    {"HOME=" + home.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + address_,
                     "VOSTREL_FRONT=sni", "NO_AT_BRIDGE=1"});
    std::vector<std::string> cleared = unset;
    cleared.push_back("XDG_CONFIG_HOME");
    if (!meter_.start({MELVAR_BINARY}, meterEnv, log_ = home.path() / "meter.log", cleared)) {
      return false;
    }
    if (!waitFor([&] { return !watcher_->registered.empty(); }, pumpGlib, 30s)) return false;
    // Served from the end of the first refresh on.
    return waitFor([&] { return layout().children.size() > 1; }, pumpGlib, 30s);
  }

  void stop() {
    meter_.kill();
    watcher_.reset();
    bus_.kill();
  }

  Entry layout() {
    GVariant* reply = g_dbus_connection_call_sync(
        watcher_->bus_, watcher_->registered.back().c_str(), "/MenuBar", kMenu, "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) return {};
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    Entry entry = parseEntry(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entry;
  }

  // What a host sends: `name` ("clicked", "opened", "closed") for the row `id` (0, the root,
  // for the menu itself) at the X server's `time`.
  bool event(int id, const char* name, guint32 time = 0) {
    GVariant* reply = g_dbus_connection_call_sync(
        watcher_->bus_, watcher_->registered.back().c_str(), "/MenuBar", kMenu, "Event",
        g_variant_new("(isvu)", id, name, g_variant_new_int32(0), time), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  }

  // The graph's row: the one with the graph's name.
  int graphRow() {
    for (const Entry& row : layout().children) {
      if (row.str("label") == "История загрузки и отдачи за пять минут") return row.id;
    }
    return -1;
  }

  // The interval's row for `seconds`, chosen to make the test's readings come sooner.
  bool chooseInterval(const std::string& label) {
    for (const Entry& row : layout().children) {
      for (const Entry& child : row.children) {
        if (child.str("label") == label) return event(child.id, "clicked");
      }
    }
    return false;
  }

  const fs::path& log() const { return log_; }
  Child& process() { return meter_; }

 private:
  Child bus_;
  Child meter_;
  std::string address_;
  std::unique_ptr<Watcher> watcher_;
  fs::path log_;
};

// The X server's present time, as a host puts it into the events it sends: from the notice of
// a property change on a window of our own.
guint32 serverTime(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return 0;
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(x, window, PropertyChangeMask);
  const Atom atom = XInternAtom(x, "VOSTREL_TEST_TIME", False);
  XChangeProperty(x, window, atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  XWindowEvent(x, window, PropertyChangeMask, &event);
  const guint32 time = static_cast<guint32>(event.xproperty.time);
  XDestroyWindow(x, window);
  XCloseDisplay(x);
  return time;
}

// Whether another client holds the pointer: ours cannot take it then (and lets it go at once).
bool pointerHeld(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const int status = XGrabPointer(x, DefaultRootWindow(x), False, ButtonPressMask, GrabModeAsync,
                                  GrabModeAsync, None, None, CurrentTime);
  if (status == GrabSuccess) XUngrabPointer(x, CurrentTime);
  XCloseDisplay(x);
  return status == AlreadyGrabbed;
}

class SniGraphWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveXTools() || !haveProgram("dbus-daemon") || !haveProgram("openbox") ||
        !haveProgram("xlogo") || !haveProgram("xprop")) {
      GTEST_SKIP() << "Xvfb, the X tools, xlogo, openbox or dbus-daemon is not installed "
                      "(scripts/setup installs them)";
    }
    ASSERT_TRUE(x_.start()) << readFile(home_.path() / "xvfb.log");
    ASSERT_TRUE(wm_.start({"openbox"}, {"DISPLAY=" + x_.name()}, home_.path() / "openbox.log"));
    // The meter comes once the window manager has said it is there.
    ASSERT_TRUE(waitFor([&] {
      return x_.run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
             std::string::npos;
    })) << readFile(home_.path() / "openbox.log");
    ASSERT_TRUE(meter_.start(home_, {"DISPLAY=" + x_.name()}, {"WAYLAND_DISPLAY"}))
        << readFile(meter_.log());
    ASSERT_TRUE(meter_.chooseInterval("2 секунд"));
    graphRow_ = meter_.graphRow();
    ASSERT_GT(graphRow_, 0);
  }

  void TearDown() override {
    other_.kill();
    meter_.stop();
    wm_.kill();
  }

  // The graph window while it is on screen, else "".
  std::string shownWindow() {
    std::istringstream ids(x_.run({"xdotool", "search", "--onlyvisible", "--name", "^vostrel$"}));
    std::string id;
    std::getline(ids, id);
    return id;
  }

  bool waitShown(std::string& window) {
    return waitFor([&] { return !(window = shownWindow()).empty(); }, {}, 30s);
  }

  // Does `act` until the window has gone from the screen, 30 s at most: what closes it may come
  // before the window is ready for it, and comes again.
  bool closesBy(const std::function<void()>& act) {
    int tries = 0;
    return waitFor(
        [&] {
          if (tries++ % 20 == 0) act();
          return shownWindow().empty();
        },
        {}, 30s);
  }

  // A window of another program, on top of where the graph opens.
  std::string openOther() {
    if (!other_.start({"xlogo", "-geometry", "600x400+0+0"}, {"DISPLAY=" + x_.name()},
                      home_.path() / "xlogo.log")) {
      return "";
    }
    std::string id;
    waitFor([&] {
      std::istringstream ids(x_.run({"xdotool", "search", "--onlyvisible", "--class", "xlogo"}));
      std::getline(ids, id);
      return !id.empty();
    });
    return id;
  }

  TempHome home_;
  XDisplay x_{home_};
  Child wm_;
  Child other_;
  MeterOnBus meter_;
  int graphRow_ = -1;
};

// GNOME's extension and LXQt say the menu closed right after the row's click, others just
// before it, and some wrap the click in "opened" and "closed".
TEST_F(SniGraphWindow, KeepsRedrawingWhereverTheHostSaysTheMenuClosed) {
  const struct {
    const char* name;
    std::vector<std::string> before, after;
  } cases[] = {
      {"closed after the click", {}, {"closed"}},
      {"closed before the click", {"closed"}, {}},
      {"opened and closed around it", {"opened"}, {"closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : c.before) ASSERT_TRUE(meter_.event(0, name.c_str()));
    ASSERT_TRUE(meter_.event(graphRow_, "clicked"));
    for (const std::string& name : c.after) ASSERT_TRUE(meter_.event(0, name.c_str()));
    std::string window;
    ASSERT_TRUE(waitShown(window)) << readFile(meter_.log());
    // Each reading moves the plot: the window shows a later one than it first did.
    std::optional<Shot> first;
    ASSERT_TRUE(waitFor([&] { return (first = x_.shoot(window)).has_value(); }));
    std::optional<Shot> later;
    EXPECT_TRUE(waitFor(
        [&] {
          later = x_.shoot(window);
          return later && later->width == first->width && later->height == first->height &&
                 !changedBox(*first, *later).empty();
        },
        {}, 30s))
        << "the graph window froze";
    ASSERT_TRUE(closesBy([&] { x_.run({"xdotool", "key", "Escape"}); }));
  }
  const fs::path pictures = fs::path(DESKTOP_PICTURE_DIR);
  ASSERT_TRUE(meter_.event(graphRow_, "clicked"));
  std::string window;
  ASSERT_TRUE(waitShown(window));
  // For people: the window as it opens under a window manager.
  std::optional<Shot> shot;
  ASSERT_TRUE(waitFor([&] { return (shot = x_.shoot(window)).has_value(); }));
  EXPECT_TRUE(shot->writePNG(pictures / "graph_window.png", 0, 0, shot->width, shot->height));
}

TEST_F(SniGraphWindow, ClosesOnEscapeAClickElsewhereAndLostFocus) {
  const std::string other = openOther();
  ASSERT_FALSE(other.empty()) << readFile(home_.path() / "xlogo.log");
  const struct {
    const char* name;
    std::vector<std::string> command;
  } cases[] = {
      {"Escape", {"xdotool", "key", "Escape"}},
      {"a click elsewhere", {"xdotool", "mousemove", "990", "690", "click", "1"}},
      {"another window taking the focus", {"xdotool", "windowactivate", other}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(meter_.event(graphRow_, "clicked", serverTime(x_.name())));
    std::string window;
    ASSERT_TRUE(waitShown(window)) << readFile(meter_.log());
    // As a menu does, it holds the pointer, so that a click anywhere reaches it; once it is on
    // screen, which under a window manager comes after it was mapped.
    EXPECT_TRUE(waitFor([&] { return pointerHeld(x_.name()); })) << "it never took the pointer";
    EXPECT_TRUE(closesBy([&] { x_.run(c.command); })) << "it stayed open";
    // A pointer left over it would count as a click inside next time.
    x_.run({"xdotool", "mousemove", "0", "0"});
  }
  EXPECT_TRUE(meter_.process().running());
  EXPECT_EQ(readFile(meter_.log()).find("CRITICAL"), std::string::npos) << readFile(meter_.log());
}

// The window takes the focus and the top as of the host's click: a window manager keeps the
// focus from a window that cannot say when it was asked for, while the person works elsewhere.
TEST_F(SniGraphWindow, ChoosingTheRowFocusesItAndBringsItToTheTop) {
  const std::string other = openOther();
  ASSERT_FALSE(other.empty()) << readFile(home_.path() / "xlogo.log");
  auto active = [&] {
    std::string id = x_.run({"xdotool", "getactivewindow"});
    return id.substr(0, id.find('\n'));
  };
  x_.run({"xdotool", "mousemove", "300", "200", "click", "1"});
  ASSERT_TRUE(waitFor([&] { return active() == other; }));
  const guint32 clicked = serverTime(x_.name());
  ASSERT_TRUE(meter_.event(graphRow_, "clicked", clicked));
  std::string window;
  ASSERT_TRUE(waitShown(window)) << readFile(meter_.log());
  EXPECT_TRUE(waitFor([&] { return active() == window; })) << "the other program kept the focus";
  // What the window manager weighs: the window's user time (on the window, or on the window it
  // names for it) is the click's.
  std::string userTime = x_.run({"xprop", "-id", window, "_NET_WM_USER_TIME"});
  const std::string named = x_.run({"xprop", "-id", window, "_NET_WM_USER_TIME_WINDOW"});
  if (const size_t at = named.find("# ");
      at != std::string::npos && userTime.find(" = ") == std::string::npos) {
    userTime =
        x_.run({"xprop", "-id", std::to_string(std::stoul(named.substr(at + 2), nullptr, 16)),
                "_NET_WM_USER_TIME"});
  }
  EXPECT_EQ(userTime, "_NET_WM_USER_TIME(CARDINAL) = " + std::to_string(clicked) + "\n");

  // Behind another window (one that came up without taking the focus), chosen again: on top.
  auto onTop = [&] {
    std::string stacking = x_.run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    const std::string top = stacking.substr(stacking.rfind(' ') + 1);
    return std::stoul(top, nullptr, 16) == std::stoul(window);
  };
  ASSERT_TRUE(waitFor(onTop)) << x_.run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
  x_.run({"xdotool", "windowraise", other});
  ASSERT_TRUE(waitFor([&] { return !onTop(); }));
  ASSERT_FALSE(shownWindow().empty()) << "a raised window closed it";
  ASSERT_TRUE(meter_.event(graphRow_, "clicked", serverTime(x_.name())));
  EXPECT_TRUE(waitFor(onTop)) << x_.run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
}

}  // namespace
}  // namespace melvar::desktop_test
