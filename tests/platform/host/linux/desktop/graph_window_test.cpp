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

  // The window the window manager has made active.
  std::string active() {
    std::string id = x_.run({"xdotool", "getactivewindow"});
    return id.substr(0, id.find('\n'));
  }

  // Does `act` once `window` has the focus, the pointer held, and waits until it has gone from
  // the screen. Only once: a second Escape still on its way would close the next showing.
  bool closesBy(const std::string& window, const std::vector<std::string>& act) {
    if (!waitFor([&] { return active() == window && pointerHeld(x_.name()); })) return false;
    x_.run(act);
    return waitFor([&] { return shownWindow().empty(); }, {}, 30s);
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
    // The window as it is on screen now: the one found a moment ago may have been mapped anew.
    ASSERT_TRUE(waitFor(
        [&] {
          if (const std::string now = shownWindow(); !now.empty()) window = now;
          return (first = x_.shoot(window)).has_value();
        },
        {}, 30s))
        << "window " << window << " could not be shot; shown now: \"" << shownWindow() << "\"\n"
        << readFile(meter_.log());
    std::optional<Shot> later;
    EXPECT_TRUE(waitFor(
        [&] {
          later = x_.shoot(window);
          return later && later->width == first->width && later->height == first->height &&
                 !changedBox(*first, *later).empty();
        },
        {}, 30s))
        << "the graph window froze (" << first->width << "x" << first->height << ", last "
        << (later ? std::to_string(later->width) + "x" + std::to_string(later->height) : "none")
        << ")";
    ASSERT_TRUE(closesBy(window, {"xdotool", "key", "Escape"}))
        << "it did not close on Escape; active " << active() << ", held " << pointerHeld(x_.name())
        << "\n"
        << readFile(meter_.log());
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
    EXPECT_TRUE(closesBy(window, c.command)) << "it stayed open";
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

// On Wayland a window without a parent cannot be placed at the pointer nor be a popup: the graph
// opens as a small dialog that the compositor places, here sway on its headless backend (run as
// an unprivileged user: sway refuses root), and keeps redrawing there.
TEST(SniGraphDialog, OpensOnWaylandAsASmallDialogThatRedraws) {
  for (const char* program : {"sway", "swaymsg", "grim", "setpriv", "dbus-daemon"}) {
    if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed (scripts/setup)";
  }
  TempHome home;
  const fs::path run = home.path() / "run";
  fs::create_directories(run);
  const std::string id = std::to_string(kUnprivileged);
  std::vector<std::string> sway = {"env",
                                   "HOME=" + run.string(),
                                   "XDG_RUNTIME_DIR=" + run.string(),
                                   "XDG_CONFIG_HOME=" + (run / "config").string(),
                                   "WLR_BACKENDS=headless",
                                   "WLR_LIBINPUT_NO_DEVICES=1",
                                   "WLR_RENDERER=pixman",
                                   "sway",
                                   "-c",
                                   (run / "sway.conf").string()};
  if (geteuid() == 0) {
    ASSERT_EQ(chown(run.c_str(), kUnprivileged, kUnprivileged), 0);
    // Through HOME to its runtime folder, and to the bus's socket.
    fs::permissions(home.path(), fs::perms::others_exec, fs::perm_options::add);
    sway.insert(sway.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  fs::permissions(run, fs::perms::owner_all);
  std::ofstream(run / "sway.conf") << "output * bg #202020 solid_color\n";
  Child compositor;
  ASSERT_TRUE(compositor.start(sway, {}, home.path() / "sway.log", {"DISPLAY", "WAYLAND_DISPLAY"}));
  fs::path socket, ipc;
  ASSERT_TRUE(waitFor(
      [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(run, ignored)) {
          const std::string name = entry.path().filename().string();
          if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket = entry.path();
          if (name.starts_with("sway-ipc.")) ipc = entry.path();
        }
        return !socket.empty() && !ipc.empty();
      },
      {}, 30s))
      << readFile(home.path() / "sway.log");
  const std::vector<std::string> wayland = {"WAYLAND_DISPLAY=" + socket.string(),
                                            "XDG_RUNTIME_DIR=" + run.string()};
  MeterOnBus meter;
  std::vector<std::string> env = wayland;
  env.push_back("GDK_BACKEND=wayland");
  ASSERT_TRUE(meter.start(home, env, {"DISPLAY"})) << readFile(meter.log());
  ASSERT_TRUE(meter.chooseInterval("2 секунд"));
  ASSERT_TRUE(meter.event(meter.graphRow(), "clicked"));
  ASSERT_TRUE(meter.event(0, "closed"));

  // In sway's tree: a window of its own, floating as dialogs do, of the graph's size and a title.
  nlohmann::json shown;
  ASSERT_TRUE(waitFor(
      [&] {
        Child query;
        const fs::path out = home.path() / "tree.json";
        std::error_code ignored;
        fs::remove(out, ignored);
        if (!query.start({"swaymsg", "-s", ipc.string(), "-t", "get_tree", "-r"}, {}, out)) {
          return false;
        }
        query.waitExit();
        const nlohmann::json tree = nlohmann::json::parse(readFile(out), nullptr, false);
        std::function<bool(const nlohmann::json&)> find = [&](const nlohmann::json& node) {
          if (node.value("name", "") == "vostrel" && node.value("visible", false)) {
            shown = node;
            return true;
          }
          for (const char* list : {"nodes", "floating_nodes"}) {
            if (!node.contains(list)) continue;
            for (const auto& child : node[list]) {
              if (find(child)) return true;
            }
          }
          return false;
        };
        return !tree.is_discarded() && find(tree);
      },
      {}, 30s))
      << readFile(meter.log()) << readFile(home.path() / "tree.json");
  EXPECT_EQ(shown.value("type", ""), "floating_con") << shown.dump();
  const nlohmann::json& rect = shown["window_rect"];
  EXPECT_GE(rect.value("width", 0), 330) << shown.dump();
  EXPECT_LE(rect.value("width", 0), 400) << shown.dump();
  EXPECT_GE(rect.value("height", 0), 260) << shown.dump();
  EXPECT_LE(rect.value("height", 0), 360) << shown.dump();

  // It redraws there: what the output shows of it changes with the readings.
  auto shoot = [&]() -> std::optional<Shot> {
    const fs::path file = home.path() / "shot.ppm";
    std::error_code ignored;
    fs::remove(file, ignored);
    Child grim;
    if (!grim.start({"grim", "-t", "ppm", file.string()}, wayland, home.path() / "grim.log")) {
      return std::nullopt;
    }
    grim.waitExit();
    return parsePpm(readFile(file));
  };
  const nlohmann::json& at = shown["rect"];
  const int top = at.value("y", 0), bottom = top + at.value("height", 0);
  std::optional<Shot> first;
  ASSERT_TRUE(waitFor([&] { return (first = shoot()).has_value(); }));
  EXPECT_TRUE(first->writePNG(fs::path(DESKTOP_PICTURE_DIR) / "graph_dialog_wayland.png",
                              at.value("x", 0), top, at.value("width", 0), at.value("height", 0)));
  EXPECT_TRUE(waitFor(
      [&] {
        std::optional<Shot> later = shoot();
        return later && later->width == first->width &&
               !changedBox(*first, *later, top, bottom).empty();
      },
      {}, 30s))
      << "the dialog froze";
  EXPECT_TRUE(meter.process().running());
  const std::string log = readFile(meter.log());
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log;
  meter.stop();
}

}  // namespace
}  // namespace melvar::desktop_test
