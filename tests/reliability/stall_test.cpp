// The built meter following a steady 2 MB/s flow is stopped for 20 s (SIGSTOP) and let go again:
// no refresh may show more than was transferred in its time. Before, the two refreshes after the
// stop read 0.20 MB/s and then 23 MB/s. A long run: MELVAR_LONG=1, and root for a network
// namespace of its own (flows between two ends of one non-loopback address, which count).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/reliability_env.h"
#include "tests/support/files.h"
#include "tests/support/netns_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 2'000'000;  // bytes a second
constexpr std::uint16_t kPort = 7500;

using melvar::testing::readFile;

std::vector<nlohmann::json> records(const fs::path& path) {
  std::vector<nlohmann::json> found;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    if (nlohmann::json::accept(line)) found.push_back(nlohmann::json::parse(line));
  }
  return found;
}

sockaddr_in address() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, "192.0.2.77", &a.sin_addr);
  return a;
}

// In the child, in its own namespace: the flow, the meter, the stop. Returns the exit status.
int stallRun(const fs::path& home) {
  if (!melvar::testing::enterNewNamespace() ||
      std::system("ip addr add 192.0.2.77/32 dev lo") != 0) {
    return 90;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in at = address();
  if (bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener, 4) != 0) {
    return 91;
  }
  std::atomic<bool> done{false};
  std::thread server([&] {
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[65536];
    while (peer >= 0 && read(peer, buffer, sizeof buffer) > 0) {
    }
  });
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return 92;
  std::thread sender([&] {
    const std::string chunk(static_cast<std::size_t>(kRate / 500), 'x');  // every 2 ms
    auto next = Clock::now();
    while (!done) {
      next += 2ms;
      std::this_thread::sleep_until(next);
      if (write(client, chunk.data(), chunk.size()) < 0) return;
    }
  });

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_CONFIG_HOME=")) env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  std::vector<std::string> argv{MELVAR_BINARY, "-diagnostics", (home / "d.jsonl").string()};
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t meter = -1;
  if (posix_spawn(&meter, argv[0].c_str(), nullptr, nullptr, cargv.data(), cenv.data()) != 0) {
    return 93;
  }
  auto waitRecords = [&](std::size_t count) {
    const auto deadline = Clock::now() + 60s;
    while (records(home / "d.jsonl").size() < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
  };
  waitRecords(4);
  kill(meter, SIGSTOP);
  std::this_thread::sleep_for(20s);
  kill(meter, SIGCONT);
  waitRecords(records(home / "d.jsonl").size() + 4);
  kill(meter, SIGTERM);
  int status = 0;
  waitpid(meter, &status, 0);
  done = true;
  sender.join();
  shutdown(client, SHUT_RDWR);
  close(client);
  server.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 94;
}

TEST(Stall, AStoppedMeterNeverShowsTheStallAsSpeed) {
  if (!melvar::core::reliability::longRuns()) GTEST_SKIP() << "long run: set MELVAR_LONG=1";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  char pattern[] = "/tmp/vostrel-stall-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "local.vostrel.app.json")
      << R"({"interval":2,"layoutVersion":2,"showSpeed":true})";

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(stallRun(home));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90-94: the set-up failed; else the meter's status";

  const std::vector<nlohmann::json> seen = records(home / "d.jsonl");
  ASSERT_GE(seen.size(), 8u);
  double slowest = kRate;
  // The launch and the quit are reset readings, and the first refresh after the launch only finds
  // the flow (a flow open at the first query counts from there).
  for (std::size_t i = 2; i + 1 < seen.size(); ++i) {
    const double down = seen[i]["Down"].get<double>();
    const double up = seen[i]["Up"].get<double>();
    SCOPED_TRACE("record " + std::to_string(i) + " at " + seen[i]["At"].get<std::string>());
    // A speed spans the time between two answers of the statistics service, which after a stop
    // may be as short as 0.1 s: the pacing of the flow (and a busy machine) moves it by a little.
    // The faults seen were 0.05 and 11.6 times the rate.
    EXPECT_LE(down, kRate * 1.5);
    EXPECT_LE(up, kRate * 1.5);
    slowest = std::min(slowest, down);
    std::printf("[ record   ] %s down %.0f up %.0f\n", seen[i]["At"].get<std::string>().c_str(),
                down, up);
  }
  EXPECT_GE(slowest, kRate * 0.5) << "a refresh read far less than the flow carried";
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

}  // namespace
