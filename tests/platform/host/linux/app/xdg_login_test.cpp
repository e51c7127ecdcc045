/*
 * Tests how a program path is quoted for a Desktop Entry, and how the login service writes,
 * recognises and removes its autostart entry. Quoted paths are compared with literal text and also
 * read back through parseExec, a small reader kept apart from the code under test. The Autostart
 * fixture points HOME and XDG_CONFIG_HOME into a scratch folder and restores them afterwards. Its
 * tests put various things where the entry belongs, then compare the service's status, its error
 * text and what is left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/files.h"
#include "platform/host/linux/app/xdg_login_service.h"
#include "platform/ui/login.h"
#include "tests/support/fifo_writer.h"

namespace {

namespace fs = std::filesystem;

// Undoes the Desktop Entry escaping and splits the Exec value into arguments, as a session
// manager reading the entry does.
std::vector<std::string> parseExec(const std::string& value) {
  // String-value escapes first; any other backslash pair is left for the Exec quoting rules.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char next = i + 1 < value.size() ? value[i + 1] : '\0';
    // strchr also finds the terminating zero, so a backslash with nothing after it is ruled out
    // before the lookup and kept as it is.
    if (value[i] != '\\' || next == '\0' || std::strchr("\\sntr", next) == nullptr) {
      unescaped += value[i];
      continue;
    }
    unescaped += next == 's'   ? ' '
                 : next == 'n' ? '\n'
                 : next == 't' ? '\t'
                 : next == 'r' ? '\r'
                               : '\\';
    ++i;
  }
  std::vector<std::string> args;
  std::string current;
  // `any` records that a quote was seen, so "" yields an empty argument while a run of plain
  // spaces yields none.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (quoted && c == '\\' && i + 1 < unescaped.size()) {
      // Second layer: within quotes a backslash makes the next character literal. Four backslashes
      // in the value are two after the first pass and one here.
      current += unescaped[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == '%') {
      // Only %% stands for a percent sign. Any other use would be a field code for the launcher to
      // expand, so the marker returned matches no tested path and fails the comparison.
      if (i + 1 < unescaped.size() && unescaped[i + 1] == '%')
        ++i, current += '%';
      else
        return {"field code"};
    } else if (c == ' ' && !quoted) {
      if (any || !current.empty()) args.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
    }
  }
  // The last argument has no space after it to push it.
  if (any || !current.empty()) args.push_back(current);
  return args;
}

TEST(DesktopExec, AnyPathIsOneQuotedArgument) {
  // The raw strings show both layers. A quote in the path first becomes \" by the Exec quoting,
  // then the string escaping doubles the backslash, giving \\". A backslash goes from one to two
  // to four, and a percent sign is doubled once.
  struct Case {
    std::string path;
    std::string value;
  } cases[] = {
      {"/opt/vostrel/bin/vostrel", R"("/opt/vostrel/bin/vostrel")"},
      {"/home/a b/vostrel", R"("/home/a b/vostrel")"},
      {R"(/x/a"b)", R"("/x/a\\"b")"},
      {"/x/$HOME`id`", R"("/x/\\$HOME\\`id\\`")"},
      {R"(/x/a\b)", R"("/x/a\\\\b")"},
      {"/x/100%f", R"("/x/100%%f")"},
      {"/домой/vostrel", R"("/домой/vostrel")"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> value = melvar::host::desktopExecValue(c.path);
    ASSERT_TRUE(value) << c.path;
    EXPECT_EQ(*value, c.value);
    EXPECT_EQ(parseExec(*value), std::vector<std::string>{c.path});
  }
  // Refused: a newline, a control character, a byte that cannot occur in UTF-8, a lead byte
  // without its continuation, an overlong form of the slash, and an empty path.
  for (std::string bad : {std::string("/x/a\nb"), std::string("/x/\x01"), std::string("/x/\xff"),
                          std::string("/x/\xd0"), std::string("/x/\xc0\xaf"), std::string()}) {
    EXPECT_FALSE(melvar::host::desktopExecValue(bad)) << bad;
  }
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep concurrent runs apart; the removal below clears what
    // an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() /
            ("login_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, distinct from an empty one, so TearDown can unset it
      // again. Values are copied because setenv may invalidate what getenv returned, and TearDown
      // relies on this order of names.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    const char* names[] = {"HOME", "XDG_CONFIG_HOME"};
    for (int i = 0; i < 2; ++i) {
      if (saved_[i])
        ::setenv(names[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(names[i]);
    }
    fs::remove_all(root_);
  }
  fs::path folder() const { return root_ / "config" / "autostart"; }
  fs::path entry() const { return folder() / "vostrel.desktop"; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  static int mode(const fs::path& p) {
    struct stat st {};
    // Keeps the setuid, setgid and sticky bits as well, so a stray one fails the comparison; -1
    // equals no mode.
    return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }
  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    // The iteration order is unspecified, so a test that expects more than one name sorts them.
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
    return names;
  }

  fs::path root_;
  std::vector<std::optional<std::string>> saved_;
  // Built before SetUp changes the environment, so these tests pass only if the service looks the
  // variables up at each call.
  melvar::host::XdgLoginService service_{"/opt/my apps/vostrel"};
};

TEST_F(Autostart, RegisterWritesOurEntryAndUnregisterRemovesIt) {
  EXPECT_EQ(service_.status(), 0);
  std::string error;
  ASSERT_TRUE(service_.registerApp(&error)) << error;
  EXPECT_EQ(service_.status(), 1);
  // SetUp creates just the home folder, so both of these were made by the registration.
  EXPECT_EQ(mode(root_ / "config"), 0700);
  EXPECT_EQ(mode(folder()), 0700);
  EXPECT_EQ(mode(entry()), 0644);
  EXPECT_EQ(folderNames(), std::vector<std::string>{"vostrel.desktop"});  // no temp file left
  std::string text = read(entry());
  // Searching backwards from position 0 can match only at the very start; the newlines around the
  // keys below make them whole lines.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/vostrel\"\n"), std::string::npos);

  ASSERT_TRUE(service_.registerApp(&error)) << error;  // again: replaced, still one entry
  EXPECT_EQ(folderNames(), std::vector<std::string>{"vostrel.desktop"});

  ASSERT_TRUE(service_.unregisterApp(&error)) << error;
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(service_.status(), 0);
  EXPECT_TRUE(service_.unregisterApp(&error));  // nothing to remove is no failure
}

TEST_F(Autostart, OnlyOurEnabledEntryCounts) {
  fs::create_directories(folder());
  const std::string ours = "[Desktop Entry]\nType=Application\nExec=\"/opt/my apps/vostrel\"\n";
  struct Case {
    std::string text;
    int status;
  } cases[] = {
      {ours, 1},
      {ours + "Hidden=true\n", 0},
      {ours + "X-GNOME-Autostart-enabled=false\n", 0},
      {ours + "Hidden = false\n", 1},
      {"[Desktop Entry]\nExec=/usr/bin/vostrel\n", 0},
      {"[Other]\nExec=\"/opt/my apps/vostrel\"\n", 0},
      {"\x01\xff garbage", 0},
      // Ours, but larger than any entry we write: damaged, and never read whole at a menu open.
      {ours + "# " + std::string(melvar::files::kMaxFileSize, 'x') + "\n", 0},
  };
  for (const Case& c : cases) {
    write(entry(), c.text);
    EXPECT_EQ(service_.status(), c.status) << c.text.substr(0, 80);
  }
}

// A FIFO in the entry's place held the status read (and with it -login-status and the menu)
// in its open for ever; it is not ours, whatever a writer would put into it.
TEST_F(Autostart, FifoInPlaceOfTheEntryIsNotOursAndIsNotWaitedOn) {
  fs::create_directories(folder());
  melvar::testing::FifoWriter fifo(
      entry().string(), "[Desktop Entry]\nType=Application\nExec=\"/opt/my apps/vostrel\"\n");
  ASSERT_TRUE(fifo.made());
  EXPECT_EQ(service_.status(), 0);
  EXPECT_TRUE(fs::is_fifo(entry()));
}

// Unregistering succeeds here because our entry is already absent, while registering takes over
// the file name whoever held it.
TEST_F(Autostart, ForeignEntryIsNotRemovedButRegisteringReplacesIt) {
  fs::create_directories(folder());
  const std::string foreign = "[Desktop Entry]\nExec=/usr/bin/vostrel\n";
  write(entry(), foreign);
  std::string error;
  EXPECT_TRUE(service_.unregisterApp(&error));
  EXPECT_EQ(read(entry()), foreign);
  ASSERT_TRUE(service_.registerApp(&error)) << error;
  EXPECT_EQ(service_.status(), 1);
}

TEST_F(Autostart, UnwritableFolderFailsWithDescriptionAndLosesNothing) {
  fs::create_directories(root_ / "config");
  write(folder(), "not a folder");
  std::string error;
  EXPECT_FALSE(service_.registerApp(&error));
  EXPECT_NE(error.find(folder().string()), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(ENOTDIR)), std::string::npos) << error;
  EXPECT_EQ(read(folder()), "not a folder");

  // The final rename fails: the temporary file goes, whatever stood there stays.
  fs::remove(folder());
  // A non-empty directory at the entry's own path lets the temporary file be written, but a file
  // cannot be renamed over a directory.
  fs::create_directories(entry() / "keep");
  write(folder() / "other.desktop", "x");
  error.clear();
  EXPECT_FALSE(service_.registerApp(&error));
  EXPECT_NE(error.find(entry().string()), std::string::npos) << error;
  auto names = folderNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.desktop", "vostrel.desktop"}));
  EXPECT_TRUE(fs::is_directory(entry() / "keep"));
}

TEST_F(Autostart, HomeDecidesTheFolderWhenConfigHomeIsNotAbsolute) {
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  std::string error;
  ASSERT_TRUE(service_.registerApp(&error)) << error;
  EXPECT_TRUE(fs::exists(root_ / "home" / ".config" / "autostart" / "vostrel.desktop"));

  // No HOME, an empty one and a relative one are all no home.
  ::unsetenv("XDG_CONFIG_HOME");
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile.
  for (const char* home : {static_cast<const char*>(nullptr), "", "home"}) {
    home ? ::setenv("HOME", home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(service_.status(), 0);
    for (bool registering : {true, false}) {
      error.clear();
      EXPECT_FALSE(registering ? service_.registerApp(&error) : service_.unregisterApp(&error));
      EXPECT_EQ(error, "$HOME is not defined");
    }
  }
}

TEST_F(Autostart, ToggleRoundTripAndTheRunningExecutable) {
  bool updated = false;
  auto outcome = melvar::platform::toggleLogin(service_, [&] { updated = true; });
  EXPECT_TRUE(updated);
  EXPECT_FALSE(outcome.alert);
  EXPECT_FALSE(outcome.openedSettings);
  EXPECT_EQ(service_.status(), 1);
  // The second toggle finds the entry registered and removes it; neither toggle asks for the
  // settings.
  melvar::platform::toggleLogin(service_, {});
  EXPECT_EQ(service_.status(), 0);
  EXPECT_EQ(service_.settingsRequests(), 0);
  service_.openSystemSettingsLoginItems();
  EXPECT_EQ(service_.settingsRequests(), 1);

  // Without a path given, the entry starts this very program.
  melvar::host::XdgLoginService running;
  std::string error;
  ASSERT_TRUE(running.registerApp(&error)) << error;
  auto self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(read(entry()).find("Exec=" + *melvar::host::desktopExecValue(self) + "\n"),
            std::string::npos);
  // Both services share one entry file, so its Exec value decides which of them counts as
  // registered.
  EXPECT_EQ(running.status(), 1);
  EXPECT_EQ(service_.status(), 0);  // another program's entry now
}

}  // namespace
