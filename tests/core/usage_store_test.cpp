/*
 * Runs the opening, loading and saving of the usage file against a real temporary directory, and
 * checks both what is left on disk and the state the core keeps in theTracker, lastSaved,
 * usagePath and problemText. A typical test prepares the environment and the file, calls openStore
 * to find the path and load the record, then changes a tally and calls save. An empty usagePath
 * means saving is off, and save then leaves the disk alone. The fixture points HOME at its own
 * directory and puts the environment back afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "core/boundary.h"
#include "tests/core/core_fixture.h"
#include "tests/support/fifo_writer.h"

namespace melvar::core {
namespace {

namespace fs = std::filesystem;
using testing::CoreTest;
using testing::TempDir;

// Returns the exact bytes. A file that cannot be opened reads as an empty string, so a test that
// must tell a missing file from an empty one has to ask fs::exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content. The stream is a temporary, so it is flushed and closed before the
// function returns and the next step sees the full text. The parent folder must already exist.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Follows symbolic links and keeps only the nine read, write and execute bits, so the result
// compares directly with octal values such as 0600.
unsigned mode(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
}

bool temporariesLeft(const std::string& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(".usage-")) return true;
  }
  return false;
}

// Points the store at a temporary home, so that no test touches the real configuration of whoever
// runs it.
class StoreTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // Both variables must be saved before the lines below change them, or TearDown would restore
    // the test's own values.
    saveEnv("HOME");
    saveEnv("XDG_CONFIG_HOME");
    setenv("HOME", home.path.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    directory = home.path + "/.config/Melvar";
    file = directory + "/usage.json";
  }
  void TearDown() override {
    for (auto& [name, value] : savedEnv) {
      // A variable that was unset is unset again, not set to an empty string.
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    CoreTest::TearDown();
  }
  // Copies the value, because the pointer from getenv may stop being valid once setenv or unsetenv
  // is called.
  void saveEnv(const std::string& name) {
    const char* value = getenv(name.c_str());
    savedEnv.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  void writeUsage(const std::string& text) {
    fs::create_directories(directory);
    writeFile(file, text);
  }

  TempDir home;
  std::string directory;
  std::string file;
  // Names with their values from before the test; nullopt stands for a variable that was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
};

TEST_F(StoreTest, ConfigDirectoryFollowsXdgThenHome) {
  setenv("XDG_CONFIG_HOME", "/somewhere/cfg", 1);
  openStore();
  EXPECT_EQ(usagePath, "/somewhere/cfg/Melvar/usage.json");
  // A relative XDG path is ignored as if it were unset, so the path falls back to the one under
  // HOME.
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  openStore();
  EXPECT_EQ(usagePath, file);
  // No HOME, an empty one and a relative one all count as none.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    if (value != nullptr)
      setenv("HOME", value, 1);
    else
      unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    // Cleared so that the message checked below comes from this round and not from the previous
    // value.
    problemText.clear();
    openStore();
    EXPECT_EQ(usagePath, "");
    EXPECT_EQ(problemText, "Каталог статистики недоступен: $HOME is not defined");
  }
}

TEST_F(StoreTest, FirstStartCreatesDirectoryAndFileOnFirstSave) {
  openStore();
  EXPECT_EQ(usagePath, file);
  EXPECT_EQ(problemText, "");
  EXPECT_EQ(theTracker.usage, usage{});
  // An empty sample adds no bytes but fills in the day. Without that change the record would still
  // equal the last saved one and save would write nothing.
  theTracker.sample(clock.at, {}, true);
  save();
  EXPECT_EQ(readFile(file), R"({"day":"2025-03-07","day_received":0,"day_sent":0,)"
                            R"("total_received":0,"total_sent":0})");
  // Only the owner may enter the folder or read the file.
  EXPECT_EQ(mode(directory), 0700u);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(problemText, "");
  EXPECT_EQ(lastSaved, theTracker.usage);
  EXPECT_FALSE(temporariesLeft(directory));
}

TEST_F(StoreTest, OpeningRemovesOnlyStaleTemporariesOfOurOwn) {
  writeUsage(R"({"day":"2025-03-07"})");
  // Writes a small file and, if old, moves its access and modification times two minutes back. The
  // ASSERT inside leaves only this lambda, not the whole test.
  auto plant = [&](const std::string& name, bool old) {
    writeFile(directory + "/" + name, "{");
    if (!old) return;
    // Real time rather than the fixture's clock, because the files left fresh get their times from
    // the system.
    const timespec twoMinutesAgo{time(nullptr) - 120, 0};
    const timespec times[2] = {twoMinutesAgo, twoMinutesAgo};
    ASSERT_EQ(utimensat(AT_FDCWD, (directory + "/" + name).c_str(), times, 0), 0);
  };
  plant(".usage-123", true);
  plant(".usage-456", false);  // may belong to a save under way
  plant(".usage-12x", true);   // not a name we make
  plant(".usage-", true);
  plant("keep.json", true);
  // These two have names of the right form but are a directory and a link; both must survive, and
  // so must the link's target.
  fs::create_directory(directory + "/.usage-789");
  fs::create_symlink(directory + "/keep.json", directory + "/.usage-555");

  openStore();

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(directory))
    left.insert(entry.path().filename().string());
  // Only .usage-123 is gone: nothing but digits after the prefix, two minutes old and a regular
  // file.
  EXPECT_EQ(left, (std::set<std::string>{".usage-", ".usage-12x", ".usage-456", ".usage-555",
                                         ".usage-789", "keep.json", "usage.json"}));

  // With saving off for an unreadable file, the folder is left exactly as it is.
  plant(".usage-321", true);
  writeUsage("[]");
  openStore();
  EXPECT_TRUE(fs::exists(directory + "/.usage-321"));
}

TEST_F(StoreTest, LoadsAndRewritesWithoutUnknownKeys) {
  writeUsage(R"({"DAY":"2025-03-07","day_received":5,"Total_Sent":9,"extra":1})");
  openStore();
  EXPECT_EQ(problemText, "");
  EXPECT_EQ(theTracker.usage, (usage{"2025-03-07", 5, 0, 0, 9}));
  // The loaded record counts as already saved, so a tally has to change before save will rewrite
  // the file.
  EXPECT_EQ(lastSaved, theTracker.usage);
  theTracker.usage.DaySent = 1;
  save();
  EXPECT_EQ(readFile(file), R"({"day":"2025-03-07","day_received":5,"day_sent":1,)"
                            R"("total_received":0,"total_sent":9})");
}

TEST_F(StoreTest, UnreadableFileTurnsSavingOffAndIsLeftAlone) {
  // In turn: a value of the wrong kind inside a good object, an empty file, well-formed JSON that
  // is not an object, and a text cut short.
  const char* texts[] = {R"({"day":"2025-03-07","day_received":-1})", "", "[]", "{\"day\":"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Clears the state left by the previous text; the clock is then installed again, before the
    // store is opened.
    testing::resetCore();
    clock.install();
    writeUsage(text);
    openStore();
    EXPECT_TRUE(problemText.starts_with("Ошибка чтения статистики: ")) << problemText;
    EXPECT_EQ(usagePath, "");
    // Gives save something new to write, so an untouched file shows that saving is off and not
    // merely that nothing changed.
    theTracker.usage.TotalSent += 100;
    save();
    EXPECT_EQ(readFile(file), text);
  }
}

// Our file is about a hundred bytes. A larger one is not ours to read into memory (a sparse one
// costs its whole size), and is damaged like any unreadable file: saving off, left as it is.
TEST_F(StoreTest, FileLargerThanAMebibyteIsAReadError) {
  // 1 << 20 is 1048576 spaces, already the limit, and the record after them goes past it. Leading
  // spaces are valid JSON, so the size alone makes this file fail.
  const std::string padded =
      std::string(1 << 20, ' ') + R"({"day":"2025-03-07","total_received":7})";
  writeUsage(padded);
  openStore();
  EXPECT_EQ(problemText, "Ошибка чтения статистики: read " + file + ": larger than 1048576 bytes");
  EXPECT_EQ(usagePath, "");
  EXPECT_EQ(theTracker.usage, usage{});
  theTracker.usage.TotalSent = 5;
  save();
  EXPECT_EQ(readFile(file), padded);
}

// Only a missing file is a first start. Any other failure to open it is a read error, or the
// next save would replace tallies that are still there.
TEST_F(StoreTest, FileThatCannotBeOpenedIsAReadErrorNotAFirstStart) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // The errno whose text must end the reported problem.
    int error;
  };
  const Case cases[] = {
      {"a file where the folder should be",
       [&] {
         // With a plain file in place of the folder, a path leading through it fails with ENOTDIR,
         // which must not be taken for a missing file.
         fs::create_directories(home.path + "/.config");
         writeFile(directory, "not a folder");
       },
       ENOTDIR},
      {"no permission to read it",
       [&] {
         writeUsage(R"({"day":"2025-03-07","total_received":1})");
         chmod(file.c_str(), 0);
       },
       EACCES},
  };
  // The child may run as another user and needs search permission on the home directory to reach
  // what is below it. Without it the first case would fail with EACCES instead of ENOTDIR.
  fs::permissions(home.path, fs::perms::owner_all | fs::perms::others_exec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a file where the second needs a folder, so each case starts from
    // nothing.
    fs::remove_all(home.path + "/.config");
    c.prepare();
    // Root reads any file: the opening runs in a child that is nobody.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      // The group goes first, since a process that has given up root may no longer change it. If
      // either call fails the child exits with 1, because going on as root would make the
      // permission case meaningless.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
      openStore();
      // The child's changes to the core state are invisible to the parent, so they travel through
      // the pipe: the path on the first line, the problem after it.
      const std::string report = usagePath + "\n" + problemText;
      // _exit skips the exit handlers and destructors copied from the parent, so the child neither
      // reports test results nor cleans up the fixture.
      _exit(write(fds[1], report.data(), report.size()) == ssize_t(report.size()) ? 0 : 1);
    }
    // The parent must close its own write end, or the read loop below would never see the end of
    // the data.
    close(fds[1]);
    std::string report;
    char buffer[512];
    // Reads until the child closes its end, and does so before waitpid, so the child cannot block
    // on a full pipe while the parent waits for it.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // An empty first line means usagePath was empty.
    EXPECT_EQ(report.substr(0, report.find('\n')), "") << "saving must be off";
    const std::string problem = report.substr(report.find('\n') + 1);
    EXPECT_TRUE(problem.starts_with("Ошибка чтения статистики: ")) << problem;
    EXPECT_TRUE(problem.ends_with(std::strerror(c.error))) << problem;
  }
}

// The opening counts as a save: a first start writes its file a minute later, not at once.
TEST_F(StoreTest, FirstRefreshAfterOpeningWritesNothing) {
  melvar::testing::fake_platform::platform().socketReceived = 5000;
  openStore();
  melvar_tick(1);
  EXPECT_EQ(theTracker.usage.Day, "2025-03-07");  // changed since opening
  EXPECT_FALSE(fs::exists(file));
  // Sixty seconds after the opening the next tick may save, and it finds a record that differs
  // from the loaded one.
  clock.advance(60'000'000'000);
  melvar_tick(0);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(StoreTest, PartlyReadFileKeepsTheGoodKeys) {
  writeUsage(R"({"day":"2025-03-07","day_received":-1})");
  openStore();
  // The day was read before the bad value and is kept; the rejected -1 leaves the received tally
  // at its starting zero.
  EXPECT_EQ(theTracker.usage, (usage{"2025-03-07", 0, 0, 0, 0}));
  EXPECT_EQ(lastSaved, theTracker.usage);
}

TEST_F(StoreTest, UsageFileThatIsADirectoryIsAReadError) {
  fs::create_directories(file);
  openStore();
  EXPECT_TRUE(problemText.starts_with("Ошибка чтения статистики: ")) << problemText;
  // Even with a changed record, save must neither replace the directory nor clear the message from
  // the opening.
  theTracker.usage.TotalSent = 5;
  save();
  EXPECT_TRUE(problemText.starts_with("Ошибка чтения статистики: "));
  EXPECT_TRUE(fs::is_directory(file));
}

// Something other than a file where the usage file should be: the start must not wait on it, and
// it is a read error like any other, with saving off and the thing left where it is.
TEST_F(StoreTest, UsageFileThatIsNotARegularFileIsAReadErrorWithoutWaiting) {
  fs::create_directories(directory);
  {
    SCOPED_TRACE("FIFO");
    // The FIFO offers a valid record, so only the kind of file can be the reason for the error.
    melvar::testing::FifoWriter fifo(file, R"({"day":"2025-03-07","total_sent":7})");
    ASSERT_TRUE(fifo.made());
    openStore();
    EXPECT_EQ(problemText, "Ошибка чтения статистики: read " + file + ": not a regular file");
    EXPECT_EQ(usagePath, "");
    // Nothing was taken from the FIFO, not even the valid total_sent of 7.
    EXPECT_EQ(theTracker.usage, usage{});
    theTracker.usage.TotalSent = 5;
    save();
    EXPECT_TRUE(fs::is_fifo(file));
  }
  {
    SCOPED_TRACE("device");
    testing::resetCore();
    clock.install();
    // The FIFO still holds the name, and a link cannot be created over it.
    fs::remove(file);
    fs::create_symlink("/dev/zero", file);  // read as a file, it would never end
    openStore();
    EXPECT_EQ(problemText, "Ошибка чтения статистики: read " + file + ": not a regular file");
    EXPECT_EQ(usagePath, "");
    // Asks about the link itself rather than its target, which shows that the link was not
    // replaced by a file.
    EXPECT_TRUE(fs::is_symlink(file));
  }
}

TEST_F(StoreTest, UnchangedRecordWritesNothingButCountsAsASave) {
  writeUsage(R"({"day":"2025-03-07"})");
  openStore();
  clock.advance(90'000'000'000);
  save();
  // The text lacks the four tally keys that an encoded record would contain, so any rewrite would
  // show here.
  EXPECT_EQ(readFile(file), R"({"day":"2025-03-07"})");
  ASSERT_TRUE(lastSaveTime);
  // The save time moves to the present although nothing was written, so the wait for the next save
  // starts again from here.
  EXPECT_EQ(lastSaveTime->monoNanos, clock.at.monoNanos);
}

TEST_F(StoreTest, SavingOffLeavesTheSaveTimeAlone) {
  // Emptying the path is enough to turn saving off, with no opening needed. The changed tally
  // gives save a reason to write, yet no save time may be recorded.
  usagePath.clear();
  theTracker.usage.TotalSent = 1;
  save();
  EXPECT_FALSE(lastSaveTime);
}

}  // namespace
}  // namespace melvar::core
