// Saves in a loop in a child process, killed with SIGKILL at random moments: the usage file must
// always hold one whole record, the old one or the new one, and the next start must read it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/usage_json.h"
#include "core/usage_store.h"
#include "tests/core/core_fixture.h"
#include "tests/reliability/reliability_env.h"
#include "tests/support/files.h"

namespace melvar::core {
namespace {

using melvar::testing::readFile;

namespace fs = std::filesystem;

// Record k of the child's sequence; every field is tied to k so that a record mixed from two
// saves, or cut short, cannot pass for a whole one.
usage recordNumber(std::uint64_t k) {
  return usage{"2025-03-07", k, 2 * k, k + 1'000'000'000'000ull, 3 * k + 7};
}

std::uint64_t numberOf(const usage& record) {
  return record.DayReceived;
}

// The child: a normal start (the store is opened from the file the last child left), then saves
// as fast as it can. It tells the parent on `ready` once the first save of its own is done.
[[noreturn]] void saveForever(int ready) {
  openStore();
  if (!problemText.empty() || usagePath.empty()) _exit(3);
  std::uint64_t k = numberOf(theTracker.usage);
  bool told = false;
  for (;;) {
    theTracker.usage = recordNumber(++k);
    save();
    if (!problemText.empty()) _exit(4);
    if (!told) {
      char byte = 1;
      if (write(ready, &byte, 1) != 1) _exit(5);
      told = true;
    }
  }
}

class CrashSafety : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    setClock({});  // the child runs on the real clocks
    savedHome_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    setenv("HOME", home_.path.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    directory_ = home_.path + "/.config/Melvar";
    file_ = directory_ + "/usage.json";
  }
  void TearDown() override {
    if (savedHome_) setenv("HOME", savedHome_->c_str(), 1);
    CoreTest::TearDown();
  }

  // One start-save-kill round; returns the record number the file holds afterwards (0: none yet).
  std::uint64_t killOnce(std::mt19937& random, std::uint64_t before) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      saveForever(pipeFds[1]);
    }
    close(pipeFds[1]);
    // Most kills land in the save loop; some during the start, before any save of this child.
    if (random() % 10 != 0) {
      char byte = 0;
      EXPECT_EQ(read(pipeFds[0], &byte, 1), 1) << "the child stopped before saving";
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    }
    close(pipeFds[0]);
    EXPECT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself with status " << status;

    if (!fs::exists(file_)) {
      EXPECT_EQ(before, 0u) << "the usage file vanished";
      return 0;
    }
    const std::string text = readFile(file_);
    usage loaded;
    EXPECT_EQ(load(loaded, file_), std::nullopt) << "unreadable after a kill: [" << text << "]";
    EXPECT_EQ(loaded, recordNumber(numberOf(loaded))) << "not a whole record: " << text;
    EXPECT_EQ(text, encodeUsage(loaded));
    EXPECT_GE(numberOf(loaded), before) << "an older record came back";
    return numberOf(loaded);
  }

  testing::TempDir home_;
  std::string directory_;
  std::string file_;
  std::optional<std::string> savedHome_;

  void killRepeatedly(int kills);
};

void CrashSafety::killRepeatedly(int kills) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::uint64_t last = 0;
  for (int i = 0; i < kills && !HasFailure(); ++i) last = killOnce(random, last);
  ASSERT_GT(last, 0u) << "no save ever completed";

  // A save killed between creating its temporary and the rename leaves it behind; the figure
  // is reported, not judged.
  const std::size_t left = reliability::temporaries(directory_).size();
  std::printf("[ figures  ] %d kills survived, last record %llu, %zu temporary files left\n", kills,
              static_cast<unsigned long long>(last), left);
  RecordProperty("kills", kills);
  RecordProperty("temporaries_left", static_cast<int>(left));

  // The next start takes the last record as it stands.
  openStore();
  EXPECT_EQ(problemText, "");
  EXPECT_EQ(theTracker.usage, recordNumber(last));
}

TEST_F(CrashSafety, KilledSavesLeaveTheOldOrTheNewRecord) {
  killRepeatedly(100);
}

TEST_F(CrashSafety, ThousandKills) {
  if (!reliability::longRuns()) GTEST_SKIP() << "long run: set MELVAR_LONG=1";
  killRepeatedly(1000);
}

}  // namespace
}  // namespace melvar::core
