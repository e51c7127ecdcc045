// Live traffic for the pictures: the meter runs in a network namespace of the test's own whose
// default route is a veth named wg0 (a tunnel name, so the meter follows it by its counters),
// and a peer namespace pushes TCP both ways across it. Needs root; without, the meter runs as is.
#ifndef MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_LIVE_TRAFFIC_H
#define MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_LIVE_TRAFFIC_H

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/support/netns_fixture.h"

namespace melvar::desktop_test {

// A steady stream each way: about 1.2 MB/s from the peer to the meter's side, 150 KB/s back.
inline constexpr const char* kServer = R"py(
import socket, sys, threading, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5301)); s.listen(1)
c, _ = s.accept()
def back():
    while True:
        c.sendall(b"u" * 1500); time.sleep(0.01)
threading.Thread(target=back, daemon=True).start()
while c.recv(65536): pass
)py";
inline constexpr const char* kClient = R"py(
import socket, sys, threading, time
for _ in range(100):
    try:
        c = socket.create_connection((sys.argv[1], 5301)); break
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
    net_ = std::make_unique<testing::MeterNet>("vostrel-pic", "wg0", "xwg0");
    if (!net_->ok()) return false;
    on_ = server_.start({"ip", "netns", "exec", net_->meter(), "python3", "-c", kServer,
                         testing::MeterNet::kMeterAddress},
                        {}, home.path() / "server.log") &&
          client_.start({"ip", "netns", "exec", net_->peer(), "python3", "-c", kClient,
                         testing::MeterNet::kMeterAddress},
                        {}, home.path() / "client.log");
    return on_;
  }
  bool on() const { return on_; }
  const testing::MeterNet& net() const { return *net_; }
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
  std::unique_ptr<testing::MeterNet> net_;
  Child server_, client_;
  bool on_ = false;
};

}  // namespace melvar::desktop_test

#endif  // MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_LIVE_TRAFFIC_H
