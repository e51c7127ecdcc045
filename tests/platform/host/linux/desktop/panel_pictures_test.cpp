// The pictures the README shows: the meter docked in trayer on a dark and on a light panel,
// counting real traffic. The meter runs in a network namespace of the test's own whose default
// route is a veth named wg0 (a tunnel name, so the meter follows it by its counters); a peer
// namespace pushes TCP both ways across it. Each panel's picture must read: ink that stands out
// from the window's background.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/x_display.h"

namespace melvar::desktop_test {
namespace {

bool ip(const std::string& arguments) {
  return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces joined by a veth pair: wg0 (10.98.0.1, the default route) in the meter's,
// xwg0 (10.98.0.2) in the peer's. Both are gone with the object.
class TunnelPair {
 public:
  TunnelPair() {
    const std::string tag = std::to_string(getpid());
    meter_ = "vostrel-pic-" + tag + "-meter";
    peer_ = "vostrel-pic-" + tag + "-peer";
    ok_ = ip("netns add " + meter_) && ip("netns add " + peer_) &&
          ip("-n " + meter_ + " link set lo up") && ip("-n " + peer_ + " link set lo up") &&
          ip("-n " + meter_ + " link add wg0 type veth peer name xwg0 netns " + peer_) &&
          ip("-n " + meter_ + " addr add 10.98.0.1/24 dev wg0") &&
          ip("-n " + peer_ + " addr add 10.98.0.2/24 dev xwg0") &&
          ip("-n " + meter_ + " link set wg0 up") && ip("-n " + peer_ + " link set xwg0 up") &&
          ip("-n " + meter_ + " route add default dev wg0");
  }
  ~TunnelPair() {
    ip("netns del " + meter_);
    ip("netns del " + peer_);
  }
  bool ok() const { return ok_; }
  const std::string& meter() const { return meter_; }
  const std::string& peer() const { return peer_; }

 private:
  std::string meter_, peer_;
  bool ok_ = false;
};

// A steady stream each way: about 1.2 MB/s from the peer to the meter's side, 150 KB/s back.
constexpr const char* kServer = R"py(
import socket, threading, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.98.0.1", 5301)); s.listen(1)
c, _ = s.accept()
def back():
    while True:
        c.sendall(b"u" * 1500); time.sleep(0.01)
threading.Thread(target=back, daemon=True).start()
while c.recv(65536): pass
)py";
constexpr const char* kClient = R"py(
import socket, threading, time
for _ in range(100):
    try:
        c = socket.create_connection(("10.98.0.1", 5301)); break
    except OSError: time.sleep(0.1)
threading.Thread(target=lambda: [c.recv(65536) for _ in iter(int, 1)], daemon=True).start()
while True:
    c.sendall(b"d" * 12000); time.sleep(0.01)
)py";

TEST(PanelPictures, TheItemReadsOnADarkAndALightPanelWithLiveTraffic) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!haveXTools() || !haveProgram("trayer") || !haveProgram("python3") || !haveProgram("ip"))
    GTEST_SKIP() << "needs Xvfb, the X tools, trayer, python3 and ip (scripts/setup)";
  TunnelPair net;
  ASSERT_TRUE(net.ok()) << "ip netns is not available";
  TempHome home;
  XDisplay x(home);
  ASSERT_TRUE(x.start());
  Child server, client;
  ASSERT_TRUE(server.start({"ip", "netns", "exec", net.meter(), "python3", "-c", kServer}, {},
                           home.path() / "server.log"));
  ASSERT_TRUE(client.start({"ip", "netns", "exec", net.peer(), "python3", "-c", kClient}, {},
                           home.path() / "client.log"));

  struct Panel {
    const char* name;
    const char* tint;   // trayer's background
    const char* theme;  // the person's GTK theme
    bool dark;
  } panels[] = {
      {"panel_dark.png", "0x202124", "Adwaita:dark", true},
      {"panel_light.png", "0xf0f0f0", "Adwaita", false},
  };
  for (const Panel& panel : panels) {
    SCOPED_TRACE(panel.name);
    TempHome meterHome;
    Child tray, meter;
    ASSERT_TRUE(tray.start(
        {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
         "--transparent", "true", "--alpha", "0", "--tint", panel.tint, "--padding", "12"},
        {"DISPLAY=" + x.name()}, home.log()));
    // The display's socket is a file, which the namespace does not hide.
    ASSERT_TRUE(meter.start(
        {"ip", "netns", "exec", net.meter(), VOSTREL_BINARY, "-diagnostics",
         meterHome.diagnostics().string()},
        {"HOME=" + meterHome.path().string(), "DISPLAY=" + x.name(), "VOSTREL_FRONT=xembed",
         "NO_AT_BRIDGE=1", std::string("GTK_THEME=") + panel.theme},
        meterHome.log(), {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}));
    // Two readings with traffic both ways, counted on wg0.
    ASSERT_TRUE(waitFor(
        [&] {
          const auto records = meterHome.records();
          if (records.size() < 2) return false;
          const auto& last = records.back();
          return last["Down"].get<double>() > 100000 && last["Up"].get<double>() > 10000 &&
                 last["Counters"][0]["Name"] == "wg0";
        },
        {}, 60s))
        << readFile(meterHome.log()) << readFile(home.path() / "client.log");
    std::string window;
    ASSERT_TRUE(waitFor([&] {
      std::istringstream ids(x.run({"xdotool", "search", "--name", "^vostrel$"}));
      for (std::string id; std::getline(ids, id);) {
        if (x.run({"xwininfo", "-id", id}).find("IsViewable") != std::string::npos) {
          window = id;
          return true;
        }
      }
      return false;
    })) << readFile(meterHome.log());
    // A tick for the tray to settle, then the picture: the docked window must read.
    std::optional<Shot> item;
    ASSERT_TRUE(waitFor([&] {
      item = x.shoot(window);
      if (!item) return false;
      const int ink = countColour(
          *item, panel.dark ? +[](int r, int g, int b) { return r + g + b > 3 * 150; }
                            : +[](int r, int g, int b) { return r + g + b < 3 * 110; });
      const int ground = countColour(
          *item, panel.dark ? +[](int r, int g, int b) { return r + g + b < 3 * 80; }
                            : +[](int r, int g, int b) { return r + g + b > 3 * 170; });
      return ink > 40 && ground > item->width * item->height / 2;
    })) << "the item does not stand out on "
        << panel.name << ": "
        << (item ? std::to_string(item->width) + "x" + std::to_string(item->height) : "no shot")
        << (item && item->writePNG(fs::path(DESKTOP_PICTURE_DIR) / "item.png", 0, 0, item->width,
                                   item->height)
                ? " (its picture: item.png)"
                : "");
    const std::string info = x.run({"xwininfo", "-id", window});
    auto field = [&](const std::string& key) {
      const size_t at = info.find(key);
      return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + key.size());
    };
    std::optional<Shot> screen = x.shoot("root");
    ASSERT_TRUE(screen);
    Box box{field("Absolute upper-left X:"), 0,
            field("Absolute upper-left X:") + field("Width:") - 1, 27};
    EXPECT_TRUE(writeAround(*screen, box, 40, fs::path(DESKTOP_PICTURE_DIR) / panel.name));
    meter.terminate();
    EXPECT_EQ(meter.waitExit(), 0) << readFile(meterHome.log());
    tray.kill();
  }
}

}  // namespace
}  // namespace melvar::desktop_test
