// The user's files as both halves handle them: where the folders are, what a read accepts, and
// what a replace leaves behind.
#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fifo_writer.h"
#include "tests/support/files.h"

namespace melvar::files {
namespace {

namespace fs = std::filesystem;
using melvar::testing::readFile;
using melvar::testing::TempFolder;
using melvar::testing::writeFile;

// Environment variables belong to the whole process, so what a test sets here would reach later
// tests in the same run. The fixture notes the three variables before each test and puts them back
// afterwards, also when an assertion ended the test early.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const char* value = std::getenv(name);
      // The value is copied at once because a later setenv may invalidate the pointer getenv
      // returned. An unset variable is kept as nullopt, apart from one set to an empty string, so
      // that TearDown can restore either state exactly.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
  }
  static void set(const char* name, const char* value) {
    // Null removes the variable, while "" leaves it set but empty; the table below has rows for
    // both.
    value ? setenv(name, value, 1) : unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Environment, UserFoldersFollowTheirVariableThenHome) {
  struct Case {
    const char* home;
    const char* xdg;  // both XDG_CONFIG_HOME and XDG_CACHE_HOME
    // What the three functions should return, with nullopt where no folder can be worked out.
    std::optional<std::string> home_, config, cache;
  };
  // Only an absolute value counts, and the XDG one wins. With home "/home/u" and XDG "relative/x"
  // the XDG value is ignored and the config folder is /home/u/.config; with "./u" and "x" neither
  // is usable, so all three results are empty. An XDG folder also works without HOME, as the "/x"
  // row with a null home shows.
  const Case cases[] = {
      {"/home/u", "/x", "/home/u", "/x", "/x"},
      {"/home/u", "relative/x", "/home/u", "/home/u/.config", "/home/u/.cache"},
      {"/home/u", "", "/home/u", "/home/u/.config", "/home/u/.cache"},
      {"/home/u", nullptr, "/home/u", "/home/u/.config", "/home/u/.cache"},
      {nullptr, "/x", std::nullopt, "/x", "/x"},
      {nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
      {"", nullptr, std::nullopt, std::nullopt, std::nullopt},
      {"relative/home", nullptr, std::nullopt, std::nullopt, std::nullopt},
      {"./u", "x", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Null is replaced by a label first, since building a std::string from a null pointer is
    // undefined.
    SCOPED_TRACE(std::string(c.home ? c.home : "(no HOME)") + " " + (c.xdg ? c.xdg : "(no XDG)"));
    set("HOME", c.home);
    set("XDG_CONFIG_HOME", c.xdg);
    set("XDG_CACHE_HOME", c.xdg);
    EXPECT_EQ(homeFolder(), c.home_);
    EXPECT_EQ(configFolder(), c.config);
    EXPECT_EQ(cacheFolder(), c.cache);
  }
}

class Files : public ::testing::Test {
 protected:
  TempFolder root_{"vostrel-files"};
  fs::path at(const std::string& name) const { return root_.path() / name; }
};

// What a read gives for each thing that may stand where a file of ours should be.
TEST_F(Files, ReadTakesOnlyASmallRegularFileWhole) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> text;  // none: refused
    std::string failure;              // the end of the failure's text
    // True only when the path itself does not exist (ENOENT). A file standing where a parent
    // folder should be gives ENOTDIR, which is a failure but not a missing file.
    bool missing;
  };
  // The largest text still accepted; the row after it adds one byte and must be refused.
  const std::string limit(kMaxFileSize, 'x');
  const Case cases[] = {
      {"a file", [](const fs::path& p) { writeFile(p, "{}\n"); }, "{}\n", "", false},
      // Every byte is the reader's to judge, a NUL and what follows it too.
      {"a NUL inside", [](const fs::path& p) { writeFile(p, std::string("{}\0junk", 7)); },
       std::string("{}\0junk", 7), "", false},
      {"empty", [](const fs::path& p) { writeFile(p, ""); }, "", "", false},
      {"exactly the limit", [&](const fs::path& p) { writeFile(p, limit); }, limit, "", false},
      {"one byte over the limit", [&](const fs::path& p) { writeFile(p, limit + "x"); },
       std::nullopt, "larger than 1048576 bytes", false},
      {"a sparse 2 GiB file",
       [](const fs::path& p) {
         // Two bytes are written and the size is then stretched to 2147483648, one more than a
         // signed 32-bit integer can hold, without writing that much data.
         writeFile(p, "{}");
         fs::resize_file(p, std::uintmax_t{2} << 30);
       },
       std::nullopt, "larger than 1048576 bytes", false},
      {"nothing", [](const fs::path&) {}, std::nullopt, std::strerror(ENOENT), true},
      {"below a file", [](const fs::path& p) { writeFile(p.parent_path(), "not a folder"); },
       std::nullopt, std::strerror(ENOTDIR), false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt,
       std::strerror(EISDIR), false},
      {"a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, std::nullopt,
       "not a regular file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = at(std::string("case-") + c.name);
    const fs::path path = folder / "usage.json";
    // In the "below a file" case the maker writes a plain file at the folder's own path, so no
    // folder may be there first.
    if (std::string(c.name) != "below a file") fs::create_directory(folder);
    c.make(path);
    const Contents contents = readRegularFile(path.string());
    EXPECT_EQ(contents.missing(), c.missing);
    if (c.text) {
      EXPECT_FALSE(contents.failure) << contents.failure->text();
      EXPECT_EQ(contents.text, *c.text);
    } else {
      // This must stop the test, because the next line dereferences the failure.
      ASSERT_TRUE(contents.failure);
      EXPECT_TRUE(contents.failure->text().ends_with(c.failure)) << contents.failure->text();
      EXPECT_EQ(contents.text, "");
    }
  }
}

// A FIFO would hold an ordinary open until some writer came; it is refused at once instead, and
// what the writer standing by would give is never read.
TEST_F(Files, ReadRefusesAFifoWithoutWaitingOnIt) {
  melvar::testing::FifoWriter fifo(at("usage.json").string(), "{}");
  ASSERT_TRUE(fifo.made());
  const Contents contents = readRegularFile(at("usage.json").string());
  ASSERT_TRUE(contents.failure);
  // The whole text is compared here: the operation, the path, then the reason, of which the table
  // above checks only the end.
  EXPECT_EQ(contents.failure->text(), "read " + at("usage.json").string() + ": not a regular file");
  EXPECT_EQ(contents.text, "");
}

TEST_F(Files, FoldersAreMadeOwnerOnlyAndAnythingInTheWayIsNamed) {
  const fs::path deep = at("a/b/c");
  EXPECT_FALSE(makeFolders(deep.string()));
  for (const fs::path& folder : {at("a"), at("a/b"), deep}) {
    // Parents made on the way must be 0700 too, not just the last folder.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
  EXPECT_FALSE(makeFolders(deep.string()));  // already there
  writeFile(at("file"), "x");
  std::optional<Failure> failure = makeFolders(at("file/d").string());
  ASSERT_TRUE(failure);
  // The failure names the component that is in the way, "file", and not the longer path that was
  // asked for.
  EXPECT_EQ(failure->text(), "mkdir " + at("file").string() + ": " + std::strerror(ENOTDIR));
  EXPECT_EQ(readFile(at("file")), "x");
}

// Sorted because directory iteration has no fixed order. Names starting with a dot are listed too,
// so a leftover temporary would show up.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Files, ReplaceSwapsALinkItselfAndNeverWritesThroughIt) {
  const fs::path folder = at("config");
  fs::create_directories(folder);
  writeFile(at("outside"), "not ours\n");
  fs::create_symlink(at("outside"), folder / "target.json");

  ASSERT_FALSE(replaceFile(folder.string(), "target.json", "{}\n", {0640, true, ".t-", {}}));
  EXPECT_EQ(readFile(at("outside")), "not ours\n");
  EXPECT_FALSE(fs::is_symlink(folder / "target.json"));
  EXPECT_EQ(readFile(folder / "target.json"), "{}\n");
  struct stat st {};
  ASSERT_EQ(stat((folder / "target.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare with the 0640 asked for.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"target.json"});  // no temporary left
}

// A name already in use, by a file or by a link planted there, is passed over for another.
TEST_F(Files, ReplaceTriesAnotherNameForATemporaryThatIsTaken) {
  const fs::path folder = at("config");
  fs::create_directories(folder);
  writeFile(folder / ".t-1", "someone else's");
  fs::create_symlink(at("victim"), folder / ".t-2");  // dangling: following it would create it
  std::uint64_t next = 1;
  // The name source captures the counter by reference, so the test can see afterwards how many
  // names were drawn.
  const Replacement how{0600, false, ".t-", [&] { return next++; }};
  ASSERT_FALSE(replaceFile(folder.string(), "target.json", "{}", how));
  // 1 met the file, 2 met the link and 3 was free, so three draws leave the counter at 4.
  EXPECT_EQ(next, 4u);
  EXPECT_EQ(readFile(folder / ".t-1"), "someone else's");
  EXPECT_TRUE(fs::is_symlink(folder / ".t-2"));
  // Had the temporary been opened through the dangling link, this file would now exist.
  EXPECT_FALSE(fs::exists(at("victim")));
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{".t-1", ".t-2", "target.json"}));
}

TEST_F(Files, FailedReplaceLeavesTheTargetAndNoTemporary) {
  const fs::path folder = at("config");
  fs::create_directories(folder / "target.json" / "inside");  // no file is renamed over it
  // A constant name source makes the temporary's name predictable, .t-7, so the failure's path can
  // be checked in full.
  std::optional<Failure> failure =
      replaceFile(folder.string(), "target.json", "{}\n", {0600, false, ".t-", [] { return 7; }});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->operation, "rename");
  // A failed rename reports both paths, the temporary and then the target, with a space between
  // them.
  EXPECT_EQ(failure->path, (folder / ".t-7").string() + " " + (folder / "target.json").string());
  EXPECT_TRUE(fs::is_directory(folder / "target.json" / "inside"));
  // The temporary had already been created when the rename failed, so its absence shows that the
  // failure path removes it.
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"target.json"});

  // The folder is not created on demand: replacing a file in a missing one fails at an open with
  // ENOENT.
  failure = replaceFile(at("missing").string(), "target.json", "{}\n", {0600, false, ".t-", {}});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->operation, "open");
  EXPECT_EQ(failure->code, ENOENT);
}

}  // namespace
}  // namespace melvar::files
