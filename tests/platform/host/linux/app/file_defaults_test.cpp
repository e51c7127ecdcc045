#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "files/files.h"
#include "platform/host/app/user_defaults.h"
#include "platform/host/linux/app/file_defaults_store.h"
#include "platform/host/linux/app/settings_text.h"
#include "tests/support/fifo_writer.h"
#include "tests/support/files.h"

namespace melvar::host {
namespace {

using melvar::testing::readFile;
using melvar::testing::writeFile;

namespace fs = std::filesystem;

class DefaultsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vostrel-defaults-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    dir = root / "config";
  }
  void TearDown() override { fs::remove_all(root); }

  UserDefaults open() {
    return UserDefaults("local.test.app", std::make_unique<FileDefaultsStore>(dir.string()));
  }
  fs::path file() const { return dir / "local.test.app.json"; }

  fs::path root;
  fs::path dir;
};

TEST_F(DefaultsFiles, WritesReplaceTheFileAtomicallyOwnerOnlyAndReadBack) {
  {
    UserDefaults defaults = open();
    defaults.setInteger(10, "interval");
  }
  struct stat first {};
  ASSERT_EQ(stat(file().c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  struct stat folder {};
  ASSERT_EQ(stat(dir.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  {
    UserDefaults defaults = open();
    EXPECT_EQ(defaults.integerForKey("interval"), 10);
    defaults.setBool(true, "showSpeed");
  }
  struct stat second {};
  ASSERT_EQ(stat(file().c_str(), &second), 0);
  // A new inode: the file was replaced by rename, never rewritten in place.
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_EQ(second.st_mode & 0777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(readFile(file())),
            nlohmann::json({{"interval", 10}, {"showSpeed", true}}));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(DefaultsFiles, FileThatIsNotAJsonObjectReadsEmptyAndIsNeverReplaced) {
  // The last: a settings file, but larger than any we write.
  const std::string oversize = std::string(files::kMaxFileSize, ' ') + "{\"interval\": 10}";
  for (const std::string& text :
       std::vector<std::string>{"{\"interval\": 10", "[1, 2]", "", "\"text\"",
                                std::string("{\"interval\": 10}\0junk", 21), oversize}) {
    SCOPED_TRACE(text.substr(0, 40));
    fs::create_directories(dir);
    writeFile(file(), text);
    UserDefaults defaults = open();
    EXPECT_EQ(defaults.integerForKey("interval"), 0);
    const Dictionary* domain = defaults.persistentDomainForName("local.test.app");
    ASSERT_NE(domain, nullptr);  // it exists, so nothing migrates over it
    EXPECT_TRUE(domain->empty());
    // This session still sees what it sets, but the file keeps the user's bytes.
    defaults.setInteger(30, "interval");
    EXPECT_EQ(defaults.integerForKey("interval"), 30);
    EXPECT_EQ(readFile(file()), text);
  }
}

// Nested containers: copying or writing a deep one recursed until the stack ran out, at every
// start. Settings are flat, so past a small depth the file is damaged and left alone.
TEST_F(DefaultsFiles, FileNestedDeeperThanTheLimitIsDamaged) {
  auto nested = [](int arrays) {
    return "{\"interval\":5,\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  struct Case {
    std::string text;
    long long interval;  // 5 when read, 0 when refused as damaged
  };
  const Case cases[] = {
      {nested(kMaxSettingsDepth - 1), 5},
      {nested(kMaxSettingsDepth), 0},
      {nested(200000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    fs::create_directories(dir);
    writeFile(file(), c.text);
    UserDefaults defaults = open();
    EXPECT_EQ(defaults.integerForKey("interval"), c.interval);
    ASSERT_NE(defaults.persistentDomainForName("local.test.app"), nullptr);
    defaults.setInteger(30, "interval");
    if (c.interval == 0) {
      EXPECT_EQ(readFile(file()), c.text);
    }
  }
}

// A FIFO where the file should be held the open until a writer came; now it is refused at once as
// a damaged file (defaults, never replaced) and stays as it is.
TEST_F(DefaultsFiles, FifoInPlaceOfTheFileIsDamagedWithoutWaiting) {
  fs::create_directories(dir);
  melvar::testing::FifoWriter fifo(file().string(), "{\"interval\":10}");
  ASSERT_TRUE(fifo.made());
  UserDefaults defaults = open();
  EXPECT_EQ(defaults.integerForKey("interval"), 0);
  ASSERT_NE(defaults.persistentDomainForName("local.test.app"), nullptr);
  defaults.setInteger(30, "interval");
  EXPECT_TRUE(fs::is_fifo(file()));
}

TEST_F(DefaultsFiles, AbsentDomainDoesNotExistUntilWritten) {
  UserDefaults defaults = open();
  EXPECT_EQ(defaults.persistentDomainForName("local.other.app"), nullptr);
  EXPECT_FALSE(fs::exists(dir));  // reading creates nothing
  defaults.setPersistentDomain({{"interval", 2}}, "local.other.app");
  EXPECT_FALSE(fs::exists(dir)) << "written before the settings stayed unchanged for a while";
  defaults.synchronize();
  EXPECT_EQ(nlohmann::json::parse(readFile(dir / "local.other.app.json")),
            nlohmann::json({{"interval", 2}}));
}

TEST_F(DefaultsFiles, UnwritableFolderKeepsTheValueForTheSession) {
  fs::create_directories(root);
  writeFile(dir, "a file where the folder should be");
  UserDefaults defaults = open();
  defaults.setInteger(2, "interval");
  EXPECT_EQ(defaults.integerForKey("interval"), 2);
  EXPECT_EQ(readFile(dir), "a file where the folder should be");
}

TEST(DefaultsStorePaths, DomainNamesCannotLeaveTheFolder) {
  FileDefaultsStore store(std::string("/tmp/x"));
  EXPECT_EQ(store.pathFor("local.vostrel.app"), "/tmp/x/local.vostrel.app.json");
  for (const char* bad : {"", ".", "..", "../evil", "a/b"}) {
    EXPECT_FALSE(store.pathFor(bad).has_value()) << bad;
  }
  EXPECT_FALSE(FileDefaultsStore(std::nullopt).pathFor("local.vostrel.app").has_value());
}

}  // namespace
}  // namespace melvar::host
