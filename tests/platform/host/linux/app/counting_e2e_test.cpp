// The built meter counting TCP flows of its own network namespace, against what the sending
// sockets themselves say they moved (their kernel's bytes acknowledged and received): every
// byte is counted once, and in the reading in which it shows. One table of cases: a quit right
// after a transfer, a burst between two readings, a steady flow started and stopped, mode
// switches during a flow, a transfer while the screens are dark, 200 interfaces, and an
// interface named with a byte that is not UTF-8. Needs root (namespaces of the test's own, named
// with the test's pid); the cases that click the menu or read the tooltip need dbus-daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/host/linux/app/bus_fixture.h"
#include "tests/platform/host/linux/desktop/session_bus.h"
#include "tests/support/netns_fixture.h"

namespace melvar::counting_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::Child;
using desktop_test::readFile;
using desktop_test::TempHome;
using desktop_test::waitFor;
using testing::MeterNet;
using Json = nlohmann::json;
using SystemClock = std::chrono::system_clock;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint16_t kPort = 7640;

// Runs `make` on a thread that has entered the namespace; its sockets stay there.
int inNamespace(const std::string& name, const std::function<int()>& make) {
  int fd = -1;
  std::thread([&] { fd = testing::enterNamespace(name) ? make() : -1; }).join();
  return fd;
}

tcp_info tcpInfo(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
  return info;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Two connections from the meter's namespace to a peer: one whose peer throws away what it gets
// (uploads), one whose peer answers an 8-byte count with that many bytes (downloads).
class Flows {
 public:
  explicit Flows(const MeterNet& net) {
    listener_ =
        inNamespace(net.peer(), [] { return testing::listenOn(MeterNet::kPeerAddress, kPort); });
    if (listener_ < 0) return;
    server_ = std::thread([this] { serve(); });
    sink_ =
        inNamespace(net.meter(), [] { return testing::connectTo(MeterNet::kPeerAddress, kPort); });
    source_ =
        inNamespace(net.meter(), [] { return testing::connectTo(MeterNet::kPeerAddress, kPort); });
  }
  ~Flows() {
    for (int fd : {sink_, source_}) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    for (int fd : {sink_, source_, listener_}) {
      if (fd >= 0) close(fd);
    }
  }
  bool ok() const { return sink_ >= 0 && source_ >= 0; }

  // Sends `bytes`, at `rate` bytes a second (0: as fast as it goes), and waits until every one
  // is acknowledged.
  bool upload(std::uint64_t bytes, double rate = 0) {
    const std::vector<char> chunk(rate > 0 ? static_cast<std::size_t>(rate / 500) : 64 * 1024, 'u');
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t left = bytes; left > 0;) {
      const std::size_t step = std::min<std::uint64_t>(left, chunk.size());
      if (!writeAll(sink_, chunk.data(), step)) return false;
      left -= step;
      uploaded_ += step;
      if (rate > 0) std::this_thread::sleep_until(next += 2ms);
    }
    return settle();
  }
  bool download(std::uint64_t bytes) {
    if (!writeAll(source_, reinterpret_cast<const char*>(&bytes), sizeof bytes)) return false;
    commands_ += sizeof bytes;
    std::vector<char> buffer(64 * 1024);
    for (std::uint64_t left = bytes; left > 0;) {
      const ssize_t n =
          recv(source_, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), 0);
      if (n <= 0) return false;
      left -= static_cast<std::uint64_t>(n);
    }
    return settle();
  }
  // What the meter's side of the two connections moved, as its own sockets count it.
  std::uint64_t sent() const {
    return tcpInfo(sink_).tcpi_bytes_acked + tcpInfo(source_).tcpi_bytes_acked;
  }
  std::uint64_t received() const {
    return tcpInfo(sink_).tcpi_bytes_received + tcpInfo(source_).tcpi_bytes_received;
  }
  int sink() const { return sink_; }

 private:
  // Until everything written is acknowledged (the SYN counts as one byte acknowledged).
  bool settle() const {
    return waitFor([&] {
      return tcpInfo(sink_).tcpi_bytes_acked >= uploaded_ + 1 &&
             tcpInfo(source_).tcpi_bytes_acked >= commands_ + 1;
    });
  }
  void serve() {
    const int sink = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int source = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::thread drain([sink] {
      char buffer[65536];
      while (sink >= 0 && recv(sink, buffer, sizeof buffer, 0) > 0) {
      }
    });
    const std::vector<char> chunk(64 * 1024, 'd');
    std::uint64_t want = 0;
    while (source >= 0 && recv(source, &want, sizeof want, MSG_WAITALL) == sizeof want) {
      for (std::uint64_t left = want; left > 0;) {
        const std::size_t step = std::min<std::uint64_t>(left, chunk.size());
        if (!writeAll(source, chunk.data(), step)) break;
        left -= step;
      }
    }
    drain.join();
    for (int fd : {sink, source}) {
      if (fd >= 0) close(fd);
    }
  }

  int listener_ = -1, sink_ = -1, source_ = -1;
  std::thread server_;
  std::uint64_t uploaded_ = 0, commands_ = 0;
};

// "At" of a diagnostics record: RFC 3339 with fractional seconds and an offset.
SystemClock::time_point at(const Json& record) {
  const std::string text = record["At"].get<std::string>();
  std::tm parts{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (rest == nullptr) return {};
  auto point = SystemClock::from_time_t(timegm(&parts));
  if (*rest == '.') {
    std::string digits;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest) digits += *rest;
    digits.resize(9, '0');
    point += std::chrono::nanoseconds(std::stoll(digits));
  }
  if (*rest == '+' || *rest == '-') {
    const int sign = *rest == '+' ? 1 : -1;
    const int hours = std::atoi(rest + 1);
    const int minutes = std::atoi(rest + 4);
    point -= sign * (std::chrono::hours(hours) + std::chrono::minutes(minutes));
  }
  return point;
}

std::uint64_t sentOf(const Json& record) {
  return record["Counters"][0]["Sent"].get<std::uint64_t>();
}
std::uint64_t receivedOf(const Json& record) {
  return record["Counters"][0]["Received"].get<std::uint64_t>();
}
double seconds(SystemClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// At least 99.9 % counted, and nothing twice.
void expectCounted(std::uint64_t counted, std::uint64_t moved, const std::string& what) {
  EXPECT_GE(static_cast<double>(counted), 0.999 * static_cast<double>(moved)) << what;
  EXPECT_LE(counted, moved) << what << ": counted twice";
}

// Samples the bytes the meter's side has had acknowledged, so that a reading's window can be
// compared with what moved in it.
class SentLog {
 public:
  explicit SentLog(const Flows& flows) : flows_(flows) {
    thread_ = std::thread([this] {
      while (!done_) {
        const auto now = SystemClock::now();
        const std::uint64_t sent = flows_.sent();
        {
          std::lock_guard lock(mutex_);
          samples_.push_back({now, sent});
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~SentLog() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Bytes a second between two moments, by linear interpolation of the samples.
  double rate(SystemClock::time_point from, SystemClock::time_point to) const {
    return (sentAt(to) - sentAt(from)) / seconds(to - from);
  }
  // When the flows' count stood at `sent` (within `play` bytes), and not after `notAfter`: from
  // the last sample below it to the first one above it. Empty when the samples never bracket it.
  std::optional<std::pair<SystemClock::time_point, SystemClock::time_point>> when(
      std::uint64_t sent, std::uint64_t play, SystemClock::time_point notAfter) const {
    std::lock_guard lock(mutex_);
    std::optional<SystemClock::time_point> below;
    SystemClock::time_point above = notAfter;
    for (const auto& [t, s] : samples_) {
      if (s + play < sent) below = t;
      if (s > sent + play) {
        above = std::min(t, notAfter);
        break;
      }
    }
    if (!below || *below >= above) return std::nullopt;
    return std::make_pair(*below, above);
  }

 private:
  double sentAt(SystemClock::time_point t) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 1; i < samples_.size(); ++i) {
      if (samples_[i].first < t) continue;
      const auto& [t0, s0] = samples_[i - 1];
      const auto& [t1, s1] = samples_[i];
      const double f = t1 == t0 ? 0 : seconds(t - t0) / seconds(t1 - t0);
      return static_cast<double>(s0) + f * (static_cast<double>(s1) - static_cast<double>(s0));
    }
    return samples_.empty() ? 0 : static_cast<double>(samples_.back().second);
  }

  const Flows& flows_;
  mutable std::mutex mutex_;
  std::vector<std::pair<SystemClock::time_point, std::uint64_t>> samples_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

enum class Front { Headless, ScreenSaver, Sni };

class CountingRun;
struct CountingCase {
  const char* name;
  int interval;
  Front front = Front::Headless;
  std::string link = "vm0";  // the default route's link
  int extraLinks = 0;
  std::function<void(CountingRun&)> run;
};
void PrintTo(const CountingCase& c, std::ostream* os) {
  *os << c.name;
}

class CountingRun : public ::testing::TestWithParam<CountingCase> {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces of its own";
    if (GetParam().front != Front::Headless && !desktop_test::haveProgram("dbus-daemon"))
      GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs dbus)";
    net_ = std::make_unique<MeterNet>("vostrel-cnt", GetParam().link, "pv0", GetParam().extraLinks);
    ASSERT_TRUE(net_->ok()) << "the namespaces could not be made";
    fs::create_directories(home_.path() / ".config");
    std::ofstream(home_.path() / ".config" / "local.vostrel.app.json")
        << R"({"interval":)" << GetParam().interval << R"(,"layoutVersion":2,"showSpeed":true})";
    std::vector<std::string> env{"HOME=" + home_.path().string(), "NO_AT_BRIDGE=1"};
    if (GetParam().front == Front::ScreenSaver) {
      ASSERT_TRUE(bus_.start());
      saver_ = std::make_unique<bus_test::FakeScreenSaver>(
          bus_.address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver");
      ASSERT_TRUE(saver_->start());
      env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
      env.push_back("VOSTREL_FRONT=headless");
    } else if (GetParam().front == Front::Sni) {
      ASSERT_TRUE(desktop_test::startPrivateBus(sniBus_, home_, sniAddress_));
      watcher_ = std::make_unique<desktop_test::Watcher>(sniAddress_);
      ASSERT_NE(watcher_->bus_, nullptr);
      watcher_->own();
      env.push_back("DBUS_SESSION_BUS_ADDRESS=" + sniAddress_);
      env.push_back("VOSTREL_FRONT=sni");
    } else {
      env.push_back("VOSTREL_FRONT=headless");
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
    }
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent");
    ASSERT_TRUE(meter_.start({"ip", "netns", "exec", net_->meter(), MELVAR_BINARY, "-diagnostics",
                              home_.diagnostics().string()},
                             env, home_.log(), {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}));
    // The flows begin after the launch reading, so that every byte of theirs counts.
    ASSERT_TRUE(waitFor([&] { return records().size() >= 1; })) << readFile(home_.log());
    flows_ = std::make_unique<Flows>(*net_);
    ASSERT_TRUE(flows_->ok()) << "the connections could not be made";
  }
  void TearDown() override {
    meter_.kill();
    flows_.reset();
    watcher_.reset();
    saver_.reset();
  }

  std::vector<Json> records() const { return home_.records(); }
  // Waits for a reading after `count` readings.
  bool waitRecords(std::size_t count, std::chrono::seconds limit = 40s) {
    return waitFor([&] { return records().size() >= count; }, pump(), limit);
  }
  // The first reading that began after `t`.
  std::optional<Json> readingAfter(SystemClock::time_point t) {
    std::optional<Json> found;
    waitFor(
        [&] {
          for (const Json& r : records()) {
            if (at(r) > t) {
              found = r;
              return true;
            }
          }
          return false;
        },
        pump(), 40s);
    return found;
  }
  // Quits as a signal does, and gives the saved usage file.
  Json quit() {
    meter_.terminate();
    EXPECT_EQ(meter_.waitExit(), 0) << readFile(home_.log());
    return Json::parse(readFile(home_.usageFile()), nullptr, false);
  }
  // Quits and checks the saved totals against everything the flows moved.
  void quitAndExpectEverythingCounted() {
    const std::uint64_t sent = flows_->sent();
    const std::uint64_t received = flows_->received();
    const Json usage = quit();
    ASSERT_FALSE(usage.is_discarded()) << readFile(home_.log());
    expectCounted(usage["total_sent"].get<std::uint64_t>(), sent, "sent, saved at the quit");
    expectCounted(usage["total_received"].get<std::uint64_t>(), received,
                  "received, saved at the quit");
  }
  // Speeds of the readings wholly within [from, to] agree with what the flows moved in their
  // windows, within 5 %; gives how many there were. A reading's window runs between the moments
  // its counts and the previous reading's stand for, which on a busy machine may lie well before
  // "At" (an answer asked ahead of a late reading, with its age): those moments are found in the
  // sender's own samples by the totals the readings hold, as the span in which the flows' count
  // stood at each (a sample's spacing, or a pause of the sender), and the speed must fit some
  // window between those spans. Each reading's counts must also be newer than the reading before
  // it began.
  int expectSpeedsFollow(const SentLog& log, SystemClock::time_point from,
                         SystemClock::time_point to) {
    // The SYNs' acknowledgements and the download commands; far below one write of the sender.
    constexpr std::uint64_t kPlay = 64;
    const std::vector<Json> all = records();
    int checked = 0;
    // A reading's counts are of a moment before the next reading began.
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
      if (at(all[i - 1]) < from || at(all[i]) > to) continue;
      SCOPED_TRACE("reading " + all[i]["At"].get<std::string>() + " after " +
                   std::to_string(seconds(at(all[i]) - at(all[i - 1]))) + " s");
      const std::uint64_t before = sentOf(all[i - 1]), after = sentOf(all[i]);
      const auto start = log.when(before, kPlay, at(all[i])),
                 end = log.when(after, kPlay, at(all[i + 1]));
      const bool bracketed = start.has_value() && end.has_value();
      EXPECT_TRUE(bracketed) << "the readings' totals are not the flows' own: " << before << ", "
                             << after;
      EXPECT_GT(after, before + 2 * kPlay) << "the flow moved nothing in a reading's window";
      if (!bracketed || after <= before + 2 * kPlay) continue;
      // Fresh: a reading's counts are of a moment after the reading before it began.
      EXPECT_GT(end->second, at(all[i - 1])) << "the counts lag a reading behind";
      const double moved = static_cast<double>(after - before);
      const double shortest = seconds(end->first - start->second);
      const double longest = seconds(end->second - start->first);
      const double up = all[i]["Up"].get<double>();
      EXPECT_GE(up, 0.95 * moved / longest) << "slower than any window the counts allow";
      if (shortest > 0) {
        EXPECT_LE(up, 1.05 * moved / shortest) << "faster than any window the counts allow";
      }
      ++checked;
    }
    return checked;
  }

  // Clicks the menu item titled `label` through the bus, as a panel does.
  bool click(const std::string& label) {
    GDBusConnection* host = watcher_->bus_;
    if (!waitFor([&] { return !watcher_->registered.empty(); }, pump())) return false;
    const std::string item = watcher_->registered.back();
    desktop_test::Variant menuPath(g_dbus_connection_call_sync(
        host, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", desktop_test::kItem, "Menu"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr));
    if (!menuPath) return false;
    GVariant* path = nullptr;
    g_variant_get(menuPath.get(), "(v)", &path);
    const std::string menu = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    desktop_test::Variant layout(g_dbus_connection_call_sync(
        host, item.c_str(), menu.c_str(), desktop_test::kMenu, "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!layout) return false;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout.get(), "(u@(ia{sv}av))", &revision, &root);
    const desktop_test::Entry entries = desktop_test::parseEntry(root);
    g_variant_unref(root);
    for (const auto& entry : entries.children) {
      if (entry.str("label") != label) continue;
      desktop_test::Variant reply(g_dbus_connection_call_sync(
          host, item.c_str(), menu.c_str(), desktop_test::kMenu, "Event",
          g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
      return static_cast<bool>(reply);
    }
    return false;
  }
  // The item's tooltip: its title and its text.
  std::pair<std::string, std::string> tooltip() {
    if (!waitFor([&] { return !watcher_->registered.empty(); }, pump())) return {};
    desktop_test::Variant reply(
        g_dbus_connection_call_sync(watcher_->bus_, watcher_->registered.back().c_str(),
                                    "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", desktop_test::kItem, "ToolTip"), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    const gchar *title = nullptr, *text = nullptr;
    g_variant_get(value, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, &text);
    std::pair<std::string, std::string> result{title, text};
    g_variant_unref(value);
    return result;
  }

  std::function<void()> pump() {
    if (GetParam().front != Front::Sni) return {};
    return [] { desktop_test::pumpGlib(); };
  }

  TempHome home_;
  std::unique_ptr<MeterNet> net_;
  std::unique_ptr<Flows> flows_;
  bus_test::PrivateBus bus_{home_.path(), "session"};
  std::unique_ptr<bus_test::FakeScreenSaver> saver_;
  Child sniBus_;
  std::string sniAddress_;
  std::unique_ptr<desktop_test::Watcher> watcher_;
  Child meter_;
};

// A transfer, then a quit: at once at 5 s (the quit comes between two refreshes), two seconds
// after it at 30 s (before the first refresh). Before, the 30 s run saved none of its bytes.
void transferThenQuit(CountingRun& t, std::chrono::milliseconds pause) {
  ASSERT_TRUE(t.flows_->upload(8 * kMiB, 3.0 * kMiB));
  ASSERT_TRUE(t.flows_->download(2 * kMiB));
  std::this_thread::sleep_for(pause);
  t.quitAndExpectEverythingCounted();
}

// 40 MiB between two readings show, all of them, in the first reading that begins after them.
void burstBetweenReadings(CountingRun& t) {
  ASSERT_TRUE(t.waitRecords(2));
  const std::size_t seen = t.records().size();
  ASSERT_TRUE(t.waitRecords(seen + 1));  // just after a reading: the burst has time till the next
  const Json before = t.records().back();
  const std::uint64_t sentBefore = t.flows_->sent();
  ASSERT_TRUE(t.flows_->upload(40 * kMiB));
  const auto done = SystemClock::now();
  const std::uint64_t burst = t.flows_->sent() - sentBefore;
  const std::optional<Json> after = t.readingAfter(done);
  ASSERT_TRUE(after.has_value());
  expectCounted(sentOf(*after) - sentOf(before), burst, "the burst, in the first reading after it");
  t.quitAndExpectEverythingCounted();
}

// A steady 1 MiB/s: every reading within it shows its rate (within 5 %), and the first reading
// wholly after it shows none.
void steadyFlowStartedAndStopped(CountingRun& t) {
  SentLog log(*t.flows_);
  const auto start = SystemClock::now();
  ASSERT_TRUE(t.flows_->upload(7 * kMiB, 1.0 * kMiB));
  const auto end = SystemClock::now();
  const std::optional<Json> first = t.readingAfter(end + 100ms);
  ASSERT_TRUE(first.has_value());
  const std::optional<Json> second = t.readingAfter(at(*first));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("Up").get<double>(), 0) << "the flow ended; its speed went on";
  log.stop();
  EXPECT_GE(t.expectSpeedsFollow(log, start + 300ms, end), 2);
  t.quitAndExpectEverythingCounted();
}

// Readings off the schedule (the title mode switched from the menu, three times) divide by their
// own windows and hold their own moment's counts: while the flow changes its rate, their speeds
// agree with what it carried in their windows, as the scheduled ones do.
void modeSwitchDuringAFlow(CountingRun& t) {
  SentLog log(*t.flows_);
  const auto start = SystemClock::now();
  std::atomic<bool> uploaded{false};
  std::thread sender([&] {
    uploaded = t.flows_->upload(1 * kMiB, 0.5 * kMiB) && t.flows_->upload(4 * kMiB, 2.0 * kMiB) &&
               t.flows_->upload(1 * kMiB, 0.5 * kMiB) && t.flows_->upload(4 * kMiB, 2.0 * kMiB);
  });
  for (const auto pause : {2800ms, 1800ms, 1600ms}) {
    std::this_thread::sleep_for(pause);
    EXPECT_TRUE(t.click("Показывать скорость в строке меню"));
  }
  sender.join();
  ASSERT_TRUE(uploaded);
  const auto end = SystemClock::now();
  log.stop();
  ASSERT_TRUE(t.readingAfter(end).has_value());
  int offSchedule = 0;
  const std::vector<Json> all = t.records();
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (seconds(at(all[i]) - at(all[i - 1])) < CountingRun::GetParam().interval - 0.5) {
      ++offSchedule;
    }
  }
  EXPECT_GE(offSchedule, 3);
  EXPECT_GE(t.expectSpeedsFollow(log, start + 300ms, end), 3);
  t.quitAndExpectEverythingCounted();
}

// 10 MiB sent and 3 MiB received while the screen saver is active: the reading at its end counts
// them all.
void transferWhileTheScreensAreDark(CountingRun& t) {
  ASSERT_TRUE(t.waitRecords(2));
  t.saver_->setActive(true);
  // The readings stop: the last one is the screen-sleep reading.
  std::size_t count = t.records().size();
  auto still = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] {
    if (t.records().size() != count) {
      count = t.records().size();
      still = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - still > 3s;
  }));
  const Json dark = t.records().back();
  const std::uint64_t before = t.flows_->sent();
  const std::uint64_t receivedBefore = t.flows_->received();
  ASSERT_TRUE(t.flows_->upload(10 * kMiB));
  ASSERT_TRUE(t.flows_->download(3 * kMiB));
  const std::uint64_t moved = t.flows_->sent() - before;
  const std::uint64_t came = t.flows_->received() - receivedBefore;
  EXPECT_EQ(t.records().size(), count) << "a reading came while the screens were dark";
  t.saver_->setActive(false);
  ASSERT_TRUE(t.waitRecords(count + 1));
  Json wake = t.records()[count];
  // A reading whose answer is late (a loaded machine) stands with its predecessor's, its age
  // told, and grows by nothing at all; the reading after it then holds what moved.
  if (sentOf(wake) == sentOf(dark) && receivedOf(wake) == receivedOf(dark)) {
    ASSERT_TRUE(t.waitRecords(count + 2));
    wake = t.records()[count + 1];
  }
  expectCounted(sentOf(wake) - sentOf(dark), moved, "sent while dark, in the wake reading");
  expectCounted(receivedOf(wake) - receivedOf(dark), came,
                "received while dark, in the wake reading");
  t.quitAndExpectEverythingCounted();
}

// Far more interfaces than one reading used to take: the meter goes on counting the flows, or
// follows the tunnel on the default route made after all of them.
void manyInterfaces(CountingRun& t) {
  ASSERT_TRUE(t.flows_->upload(4 * kMiB));
  ASSERT_TRUE(t.flows_->download(1 * kMiB));
  ASSERT_TRUE(t.waitRecords(3));
  const Json last = t.records().back();
  if (CountingRun::GetParam().link == "vm0") {
    EXPECT_EQ(last["Counters"][0]["Name"], "TCP/UDP");
    t.quitAndExpectEverythingCounted();
    return;
  }
  EXPECT_EQ(last["Counters"][0]["Name"], CountingRun::GetParam().link);
  // A link counts the packets' headers too: more than the flows' bytes, never twice as much.
  const std::uint64_t sent = t.flows_->sent();
  const Json usage = t.quit();
  EXPECT_GE(usage["total_sent"].get<std::uint64_t>(), sent);
  EXPECT_LE(usage["total_sent"].get<std::uint64_t>(), sent * 11 / 10);
}

// A tunnel whose name holds a byte that is not UTF-8: the tooltip and -sample show it as U+FFFD,
// and the meter counts it.
void interfaceNamedWithAnInvalidByte(CountingRun& t) {
  ASSERT_TRUE(t.flows_->upload(2 * kMiB));
  ASSERT_TRUE(t.waitRecords(3));
  const Json last = t.records().back();
  EXPECT_EQ(last["Counters"][0]["Name"], "wg\xef\xbf\xbd");
  EXPECT_GE(sentOf(last), t.flows_->sent());
  const auto [title, text] = t.tooltip();
  EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) << text;
  EXPECT_NE(text.find("Интерфейсы: wg\xef\xbf\xbd"), std::string::npos) << text;
  EXPECT_FALSE(title.empty());

  Child sample;
  const fs::path out = t.home_.path() / "sample.out";
  ASSERT_TRUE(sample.start({"ip", "netns", "exec", t.net_->meter(), MELVAR_BINARY, "-sample"},
                           {"HOME=" + t.home_.path().string()}, out));
  EXPECT_EQ(sample.waitExit(), 0);
  const std::string printed = readFile(out);
  EXPECT_TRUE(g_utf8_validate(printed.data(), static_cast<gssize>(printed.size()), nullptr));
  EXPECT_EQ(printed.rfind("wg\xef\xbf\xbd: received=", 0), 0u) << printed;
}

const CountingCase kCases[] = {
    {"TransferThenQuitAt5s", 5, Front::Headless, "vm0", 0,
     [](CountingRun& t) { transferThenQuit(t, 0ms); }},
    {"TransferThenQuitAt30s", 30, Front::Headless, "vm0", 0,
     [](CountingRun& t) { transferThenQuit(t, 2000ms); }},
    {"BurstBetweenReadings", 2, Front::Headless, "vm0", 0, burstBetweenReadings},
    {"SteadyFlowStartedAndStopped", 2, Front::Headless, "vm0", 0, steadyFlowStartedAndStopped},
    {"ModeSwitchDuringAFlow", 5, Front::Sni, "vm0", 0, modeSwitchDuringAFlow},
    {"ScreenSaverActiveDuringATransfer", 2, Front::ScreenSaver, "vm0", 0,
     transferWhileTheScreensAreDark},
    {"TwoHundredInterfacesUp", 2, Front::Headless, "vm0", 200, manyInterfaces},
    {"TwoHundredInterfacesAndATunnelMadeLast", 2, Front::Headless, "wg0", 200, manyInterfaces},
    {"InterfaceNamedWithAnInvalidByte", 2, Front::Sni, "wg\xff", 0,
     interfaceNamedWithAnInvalidByte},
};
INSTANTIATE_TEST_SUITE_P(Kernel, CountingRun, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(CountingRun, CountsEveryByteOnceInTheReadingItShowsIn) {
  GetParam().run(*this);
}

}  // namespace
}  // namespace melvar::counting_test
