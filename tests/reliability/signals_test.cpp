// The built meter, sent a double SIGINT or SIGTERM at random moments: as soon as the signals are
// blocked (the earliest moment the program can honour them), at some point of its refreshes,
// and during its quit. Every run must exit with status 0 after one final save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/reliability_env.h"
#include "tests/support/files.h"
#include "tests/support/open_gate.h"
#include "tests/support/process.h"

namespace {

using melvar::testing::readFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True once the process's main thread blocks SIGINT, SIGTERM and SIGHUP; from then on a signal
// waits for the quit watcher instead of ending the process by its default action.
bool signalsBlocked(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigBlk:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long wanted =
        (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
    return (mask & wanted) == wanted;
  }
  return false;
}

enum class Moment { AtStart, DuringRefreshes, DuringQuit };

class MeterRun {
 public:
  explicit MeterRun(const fs::path& home) : home_(home), process_(home) {}

  fs::path usageFile() const { return home_ / ".config" / "Melvar" / "usage.json"; }
  fs::path diagnostics() const { return home_ / "diagnostics.jsonl"; }

  void start() {
    ASSERT_TRUE(process_.start({MELVAR_BINARY, "-diagnostics", diagnostics().string()}));
  }

  template <class Condition>
  bool waitFor(Condition condition, std::chrono::seconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(200us);
    }
    return false;
  }

  bool waitMaskSet() {
    return waitFor([&] { return signalsBlocked(process_.pid()); });
  }
  bool waitFirstRecord() {
    return waitFor([&] { return readFile(diagnostics()).find('\n') != std::string::npos; });
  }
  void signal(int number) { ASSERT_TRUE(process_.signal(number)); }
  bool signalsBlockedNow() const { return signalsBlocked(process_.pid()); }
  pid_t pid() const { return process_.pid(); }

  // The wait status, or -1 when the process did not end in time.
  int waitEnd(std::chrono::seconds limit = 30s) { return process_.waitEnd(limit).value_or(-1); }
  std::string err() const { return process_.err(); }

 private:
  fs::path home_;
  melvar::testing::MeterProcess process_;
};

class DoubleSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vostrel-signals-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // One run from a fresh home; false when it went wrong (the failure is already reported).
  bool runOnce(int index, Moment moment, int first, int second, std::mt19937& random) {
    const fs::path home = root_ / std::to_string(index);
    fs::create_directory(home);
    MeterRun run(home);
    run.start();
    if (HasFatalFailure()) return false;
    switch (moment) {
      case Moment::AtStart:
        if (!run.waitMaskSet()) return ADD_FAILURE() << "signals never blocked", false;
        run.signal(first);
        run.signal(second);
        // Whether the launch reading was out yet tells how early in the start the signals came.
        if (readFile(run.diagnostics()).empty()) ++beforeFirstReading_;
        break;
      case Moment::DuringRefreshes:
        if (!run.waitFirstRecord()) return ADD_FAILURE() << "no first record: " << run.err(), false;
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2500));
        run.signal(first);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        run.signal(second);
        break;
      case Moment::DuringQuit:
        if (!run.waitFirstRecord()) return ADD_FAILURE() << "no first record: " << run.err(), false;
        run.signal(first);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 100000));
        run.signal(second);
        break;
    }
    const int status = run.waitEnd();
    if (status == -1) return ADD_FAILURE() << "still running after the signals", false;
    if (WIFSIGNALED(status)) {
      return ADD_FAILURE() << "ended by signal " << WTERMSIG(status) << "\n" << run.err(), false;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.err();
    EXPECT_EQ(run.err(), "");

    // The final save: the whole record, and the same tallies as the final reading shows.
    const std::string usage = readFile(run.usageFile());
    static const std::regex compact(
        "\\{\"day\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}\",\"day_received\":[0-9]+,\"day_sent\":[0-9]+,"
        "\"total_received\":[0-9]+,\"total_sent\":[0-9]+\\}");
    EXPECT_TRUE(std::regex_match(usage, compact)) << "[" << usage << "]";
    std::istringstream lines(readFile(run.diagnostics()));
    std::string line, last;
    int records = 0;
    while (std::getline(lines, line)) {
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      last = line;
      ++records;
    }
    EXPECT_GE(records, 1);
    if (!last.empty() && nlohmann::json::accept(last)) {
      EXPECT_EQ(nlohmann::json::parse(last)["Usage"].dump(), usage) << "final save missed";
    }
    EXPECT_EQ(melvar::core::reliability::temporaries(run.usageFile().parent_path()),
              std::vector<std::string>{});
    return !HasFailure();
  }

  void runMany(int runs);

  fs::path root_;
  int beforeFirstReading_ = 0;
};

void DoubleSignal::runMany(int runs) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int counted[3] = {};
  for (int i = 0; i < runs; ++i) {
    const Moment moment = static_cast<Moment>(i % 3);
    const int first = random() % 2 ? SIGINT : SIGTERM;
    const int second = random() % 2 ? SIGINT : SIGTERM;
    SCOPED_TRACE("run " + std::to_string(i) + " moment " + std::to_string(i % 3));
    if (!runOnce(i, moment, first, second, random)) break;
    ++counted[i % 3];
  }
  std::printf(
      "[ figures  ] %d runs: %d at start (%d before the launch reading), %d during refreshes, "
      "%d during quit\n",
      counted[0] + counted[1] + counted[2], counted[0], beforeFirstReading_, counted[1],
      counted[2]);
  RecordProperty("runs", counted[0] + counted[1] + counted[2]);
}

TEST_F(DoubleSignal, EveryRunEndsWithStatusZeroAndOneFinalSave) {
  runMany(20);
}

TEST_F(DoubleSignal, HundredRuns) {
  if (!melvar::core::reliability::longRuns()) GTEST_SKIP() << "long run: set MELVAR_LONG=1";
  runMany(100);
}

// A signal while the usage file is still being read must wait for the loop like any other: the
// quit signals are blocked before the store opens. The meter is held inside its open of the file
// while the signal comes.
TEST_F(DoubleSignal, SignalDuringTheLoadEndsInOrder) {
  const fs::path home = root_ / "slow-load";
  MeterRun run(home);
  fs::create_directories(run.usageFile().parent_path());
  // Valid, and not as the meter writes it: a save shows as a file that starts with the brace.
  std::ofstream(run.usageFile(), std::ios::binary)
      << R"( {"day":"2025-03-07","day_received":1,"day_sent":2,"total_received":3,"total_sent":4})";
  {
    melvar::testing::OpenGate gate(run.usageFile());
    if (!gate.ready()) GTEST_SKIP() << "no fanotify permission events here (needs root)";
    run.start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(gate.waitHeld(run.pid(), 30s)) << "never saw the usage file being opened";
    EXPECT_TRUE(run.signalsBlockedNow()) << "the quit signals are not blocked during the load";
    run.signal(SIGTERM);
  }
  const int status = run.waitEnd(60s);
  ASSERT_NE(status, -1) << "still running after the signal";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.err();
  const std::string saved = readFile(run.usageFile());
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.front(), '{') << "the final save did not happen";
  EXPECT_EQ(nlohmann::json::parse(saved)["total_received"], 3u) << saved;
}

}  // namespace
