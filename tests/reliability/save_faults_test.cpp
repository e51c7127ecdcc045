// Save faults, each through the store's public entry points: the problem text carries the save
// prefix, the old file (or whatever stands in its place) is left alone, no temporary of ours
// stays behind, and the next save after the fault goes away writes the record. The one table of
// them: a case that root would not feel runs as another user, one that mounts needs root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "core/usage_json.h"
#include "core/usage_store.h"
#include "tests/core/core_fixture.h"
#include "tests/reliability/reliability_env.h"
#include "tests/support/files.h"

namespace melvar::core {
namespace {

using melvar::testing::readFile;
using melvar::testing::writeFile;

namespace fs = std::filesystem;

// Mounts made by this process stay in a mount namespace of its own and vanish with it.
const char* privateMounts() {
  static const char* reason = []() -> const char* {
    if (geteuid() != 0) return "needs root to mount";
    if (unshare(CLONE_NEWNS) != 0) return "no mount namespace of our own";
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts shared";
    return nullptr;
  }();
  return reason;
}

constexpr const char* kOld = R"({"day":"2025-03-07","day_received":5,"day_sent":6,)"
                             R"("total_received":1,"total_sent":2})";
constexpr const char* kPlanted = ".usage-4242";

struct Paths {
  std::string home, directory, file;
  std::vector<std::string> mounts;  // unmounted after the case, innermost first
  std::optional<rlimit> fileSize;   // the limit to put back after the case
};

enum class Needs {
  Nothing,
  Mount,      // root, in a mount namespace of the test's own
  OtherUser,  // a user without root's rights: run as nobody when the test is root
};

struct Fault {
  const char* name;
  Needs needs;
  std::function<void(Paths&)> prepare;  // before the old file is written
  std::function<void(Paths&)> inject;
  std::function<void(Paths&)> expectUntouched;
  std::function<void(Paths&)> heal;
};

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.name;
}

void expectOldFile(Paths& p) {
  EXPECT_EQ(readFile(p.file), kOld);
}

void mountOrFail(const char* source, const std::string& target, const char* type,
                 unsigned long flags, const char* options, Paths& p) {
  ASSERT_EQ(mount(source, target.c_str(), type, flags, options), 0)
      << target << ": " << std::strerror(errno);
  if (!(flags & MS_REMOUNT)) p.mounts.push_back(target);
}

void unmountLast(Paths& p) {
  ASSERT_FALSE(p.mounts.empty());
  ASSERT_EQ(umount2(p.mounts.back().c_str(), 0), 0) << std::strerror(errno);
  p.mounts.pop_back();
}

void restoreFileSize(Paths& p) {
  if (!p.fileSize) return;
  setrlimit(RLIMIT_FSIZE, &*p.fileSize);
  p.fileSize.reset();
  std::signal(SIGXFSZ, SIG_DFL);
}

constexpr uid_t kNobody = 65534;

const Fault kFaults[] = {
    {"NoSpaceLeft", Needs::Mount,
     [](Paths& p) { mountOrFail("melvar", p.home, "tmpfs", 0, "size=64k,mode=0700", p); },
     [](Paths& p) {
       // Fill what is left, so that the temporary can be created but not written.
       std::string chunk(512, 'x');
       int fd = open((p.home + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
       ASSERT_GE(fd, 0);
       while (write(fd, chunk.data(), chunk.size()) > 0) {
       }
       while (write(fd, chunk.data(), 1) > 0) {
       }
       EXPECT_EQ(errno, ENOSPC);
       close(fd);
     },
     expectOldFile, [](Paths& p) { fs::remove(p.home + "/filler"); }},
    // The temporary is made, but not written: a write error, the rest as with a full disk.
    {"FileSizeLimit", Needs::Nothing, nullptr,
     [](Paths& p) {
       std::signal(SIGXFSZ, SIG_IGN);
       rlimit limit{};
       ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
       p.fileSize = limit;
       limit.rlim_cur = 8;
       ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
     },
     expectOldFile, restoreFileSize},
    {"ReadOnlyMount", Needs::Mount, nullptr,
     [](Paths& p) {
       mountOrFail(p.directory.c_str(), p.directory, nullptr, MS_BIND, nullptr, p);
       mountOrFail(nullptr, p.directory, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr, p);
     },
     expectOldFile, unmountLast},
    {"ReadOnlyFolder", Needs::OtherUser, nullptr,
     [](Paths& p) { ASSERT_EQ(chmod(p.directory.c_str(), 0500), 0); }, expectOldFile,
     [](Paths& p) { ASSERT_EQ(chmod(p.directory.c_str(), 0700), 0); }},
    // Loaded fine; the usage file turned into a folder with something in it afterwards.
    {"UsageFileIsADirectory", Needs::Nothing, nullptr,
     [](Paths& p) {
       fs::remove(p.file);
       fs::create_directories(p.file + "/inside");
     },
     [](Paths& p) { EXPECT_TRUE(fs::is_directory(p.file + "/inside")); },
     [](Paths& p) { fs::remove_all(p.file); }},
    {"FolderBlockedByAFile", Needs::Nothing, nullptr,
     [](Paths& p) {
       fs::rename(p.directory, p.directory + ".aside");
       writeFile(p.directory, "not a folder");
     },
     [](Paths& p) {
       EXPECT_EQ(readFile(p.directory), "not a folder");
       EXPECT_EQ(readFile(p.directory + ".aside/usage.json"), kOld);
     },
     [](Paths& p) { fs::remove(p.directory); }},
    {"EveryTemporaryNameTaken", Needs::Nothing, nullptr,
     [](Paths& p) {
       writeFile(p.directory + "/" + kPlanted, "someone else's");
       setTemporarySuffixSource([] { return 4242; });
     },
     [](Paths& p) {
       expectOldFile(p);
       EXPECT_EQ(readFile(p.directory + "/" + kPlanted), "someone else's");
     },
     [](Paths&) { setTemporarySuffixSource({}); }},
    {"SymlinkAtTheTemporaryName", Needs::Nothing, nullptr,
     [](Paths& p) {
       // Dangling: an open that followed it would create the target.
       fs::create_symlink(p.home + "/victim", p.directory + "/" + kPlanted);
       setTemporarySuffixSource([] { return 4242; });
     },
     [](Paths& p) {
       expectOldFile(p);
       EXPECT_TRUE(fs::is_symlink(p.directory + "/" + kPlanted));
       EXPECT_FALSE(fs::exists(p.home + "/victim"));
     },
     [](Paths&) { setTemporarySuffixSource({}); }},
};

class SaveFault : public testing::CoreTest, public ::testing::WithParamInterface<Fault> {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    savedHome_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    p_.home = home_.path;
    p_.directory = p_.home + "/.config/Melvar";
    p_.file = p_.directory + "/usage.json";
    setenv("HOME", p_.home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    setTemporarySuffixSource({});
    restoreFileSize(p_);
    while (!p_.mounts.empty()) {
      umount2(p_.mounts.back().c_str(), MNT_DETACH);
      p_.mounts.pop_back();
    }
    if (savedHome_) setenv("HOME", savedHome_->c_str(), 1);
    CoreTest::TearDown();
  }

  void reportedThenRecovered(const Fault& fault);

  testing::TempDir home_;
  Paths p_;
  std::optional<std::string> savedHome_;
};

TEST_P(SaveFault, ReportedThenRecovered) {
  const Fault& fault = GetParam();
  if (fault.needs == Needs::Mount) {
    if (const char* reason = privateMounts()) GTEST_SKIP() << reason;
  }
  if (fault.needs != Needs::OtherUser || geteuid() != 0) {
    reportedThenRecovered(fault);
    return;
  }
  // Root writes where the fault would stop anyone else: the whole case runs in a child that is
  // nobody, in a home of nobody's, and reports through its exit status (its failures print).
  for (const auto& entry : fs::recursive_directory_iterator(p_.home)) {
    ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  ASSERT_EQ(chown(p_.home.c_str(), kNobody, kNobody), 0);
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    reportedThenRecovered(fault);
    std::fflush(stdout);
    _exit(HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the case as nobody failed (see above), status " << status;
}

void SaveFault::reportedThenRecovered(const Fault& fault) {
  if (fault.prepare) {
    ASSERT_NO_FATAL_FAILURE(fault.prepare(p_));
  }
  fs::create_directories(p_.directory);
  writeFile(p_.file, kOld);
  openStore();
  ASSERT_EQ(problemText, "");
  ASSERT_EQ(usagePath, p_.file);
  theTracker.usage.TotalReceived = 99;
  const usage wanted = theTracker.usage;

  ASSERT_NO_FATAL_FAILURE(fault.inject(p_));
  clock.advance(60'000'000'000);
  save();
  EXPECT_TRUE(problemText.starts_with("Ошибка сохранения: ")) << problemText;
  EXPECT_GT(problemText.size(), std::strlen("Ошибка сохранения: "));
  RecordProperty("problem", problemText);
  EXPECT_EQ(lastSaved.TotalReceived, 1u);
  EXPECT_EQ(lastSaveTime->monoNanos, clock.at.monoNanos);
  fault.expectUntouched(p_);
  EXPECT_EQ(reliability::temporaries(p_.directory, {kPlanted}), std::vector<std::string>{});

  // Still failing while the fault lasts: the problem stays and nothing is half written.
  clock.advance(60'000'000'000);
  save();
  EXPECT_TRUE(problemText.starts_with("Ошибка сохранения: ")) << problemText;

  ASSERT_NO_FATAL_FAILURE(fault.heal(p_));
  clock.advance(60'000'000'000);
  save();
  EXPECT_EQ(problemText, "");
  EXPECT_EQ(lastSaved, wanted);
  EXPECT_EQ(readFile(p_.file), encodeUsage(wanted));
  EXPECT_EQ(fs::status(p_.file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(reliability::temporaries(p_.directory, {kPlanted}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace melvar::core
