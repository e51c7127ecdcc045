// Live traffic for the pictures: the meter runs in a network namespace of the test's own whose
// default route is a veth named wg0 (a tunnel name, so the meter follows it by its counters),
// and a peer namespace pushes TCP both ways across it. Needs root; without, the meter runs as is.
#ifndef MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_LIVE_TRAFFIC_H
#define MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_LIVE_TRAFFIC_H

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"

namespace melvar::desktop_test {

inline bool ip(const std::string& arguments) {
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
inline constexpr const char* kServer = R"py(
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
inline constexpr const char* kClient = R"py(
import socket, threading, time
for _ in range(100):
    try:
        c = socket.create_connection(("10.98.0.1", 5301)); break
    except OSError: time.sleep(0.1)
threading.Thread(target=lambda: [c.recv(65536) for _ in iter(int, 1)], daemon=True).start()
while True:
    c.sendall(b"d" * 12000); time.sleep(0.01)
)py";

// The namespaces and the two streams; `wrap` puts a command inside the meter's namespace.
class LiveTraffic {
 public:
  // False (and nothing started) without root, ip or python3.
  bool start(const TempHome& home) {
    if (geteuid() != 0 || !haveProgram("ip") || !haveProgram("python3")) return false;
    net_ = std::make_unique<TunnelPair>();
    if (!net_->ok()) return false;
    on_ = server_.start({"ip", "netns", "exec", net_->meter(), "python3", "-c", kServer}, {},
                        home.path() / "server.log") &&
          client_.start({"ip", "netns", "exec", net_->peer(), "python3", "-c", kClient}, {},
                        home.path() / "client.log");
    return on_;
  }
  bool on() const { return on_; }
  const TunnelPair& net() const { return *net_; }
  std::vector<std::string> wrap(std::vector<std::string> argv) const {
    if (!on_) return argv;
    argv.insert(argv.begin(), {"ip", "netns", "exec", net_->meter()});
    return argv;
  }
  // Two readings of the meter with traffic both ways on wg0 (always true when off).
  bool flowing(const TempHome& meterHome) const {
    if (!on_) return true;
    const auto records = meterHome.records();
    if (records.size() < 2) return false;
    const auto& last = records.back();
    return last["Down"].get<double>() > 100000 && last["Up"].get<double>() > 10000 &&
           last["Counters"][0]["Name"] == "wg0";
  }

 private:
  // Declared first, so the streams end before their namespaces go.
  std::unique_ptr<TunnelPair> net_;
  Child server_, client_;
  bool on_ = false;
};

}  // namespace melvar::desktop_test

#endif  // MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_LIVE_TRAFFIC_H
