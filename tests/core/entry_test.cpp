/*
 * Passes made-up command lines to entryPoint() and checks the exit code, the order of platform
 * calls and what happens to the diagnostics file. Runs that return are called directly through the
 * fixture's run(). Those that end the process go through EXPECT_EXIT, which runs them in a child
 * process and matches what it writes to standard error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/core/core_fixture.h"

namespace melvar::core {
namespace {

using testing::CoreTest;
using testing::TempDir;
using Calls = std::vector<std::string>;

class EntryTest : public CoreTest {
 protected:
  int run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "vostrel");
    std::vector<char*> argv;
    // The pointers lead into the strings themselves, so the vector must not grow or change after
    // this loop. The closing null is not counted in argc.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return entryPoint(static_cast<int>(arguments.size()), argv.data());
  }
  std::string diagnosticsPath() { return dir.path + "/diag.jsonl"; }
  TempDir dir;
};

TEST_F(EntryTest, LoginStatusRunsAloneAndStopsSockets) {
  // The content shows whether the file was opened: a login status run must leave it alone although
  // -diagnostics names it.
  std::ofstream(diagnosticsPath()) << "keep";
  EXPECT_EQ(run({"-sample", "--login-status", "-diagnostics", diagnosticsPath()}), 0);
  EXPECT_EQ(melvar::testing::fake_platform::platform().calls,
            (Calls{"login_status", "socket_stop"}));
  std::ifstream in(diagnosticsPath());
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

TEST_F(EntryTest, SampleRetriesUntilCountersWork) {
  int pauses = 0;
  setSleeper([&](int seconds) {
    EXPECT_EQ(seconds, 1);
    ++pauses;
  });
  // Three failed readings, each followed by a pause, and then a good one make three pauses and
  // four counter calls.
  melvar::testing::fake_platform::platform().countersFailures = 3;
  // The hook runs at the moment the sockets stop, by which time the diagnostics file must be
  // closed and its descriptor reset.
  melvar::testing::fake_platform::platform().onSocketStop = [] { EXPECT_EQ(diagnosticsFile, -1); };
  // A known mask makes the permission check below mean something: a file created with 0666 would
  // end up as 0644 and fail it.
  umask(022);
  EXPECT_EQ(run({"-sample=true", "-diagnostics=" + diagnosticsPath()}), 0);
  EXPECT_EQ(pauses, 3);
  const Calls& calls = melvar::testing::fake_platform::platform().calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "counters 128"), 4);
  EXPECT_EQ(calls.back(), "socket_stop");
  EXPECT_EQ(std::filesystem::file_size(diagnosticsPath()), 0u);
  EXPECT_EQ(std::filesystem::status(diagnosticsPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
}

TEST_F(EntryTest, SampleThatNeverWorksEndsAtOnceWithOneErrorLine) {
  setSleeper([](int) {});
  melvar::testing::fake_platform::platform().countersError = -5;
  // The anchors make the pattern cover the whole error output, so a second line, such as one for
  // each retry, would fail the test.
  EXPECT_EXIT(run({"-sample"}), ::testing::ExitedWithCode(1),
              "^не удалось прочитать сетевые счётчики \\(код 5\\)\n$");
}

TEST_F(EntryTest, ApplicationModeClosesDiagnosticsBeforeStoppingSockets) {
  TempDir home;
  setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
  bool ran = false;
  melvar::testing::fake_platform::platform().run = [&] {
    ran = true;
    EXPECT_GE(diagnosticsFile, 0);
    EXPECT_EQ(usagePath, home.path + "/Melvar/usage.json");
  };
  melvar::testing::fake_platform::platform().onSocketStop = [] { EXPECT_EQ(diagnosticsFile, -1); };
  // The word "extra" ends the flags, so "-bogus" after it is not reported as unknown, and
  // -sample=false still leads to application mode.
  EXPECT_EQ(run({"-diagnostics", diagnosticsPath(), "-sample=false", "extra", "-bogus"}), 0);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(ran);
  EXPECT_EQ(melvar::testing::fake_platform::platform().calls, (Calls{"run", "socket_stop"}));
  EXPECT_TRUE(std::filesystem::exists(diagnosticsPath()));
}

TEST_F(EntryTest, CommandLineErrorsEndAtOnceWithUsage) {
  const std::string usage =
      "Usage of vostrel:\n"
      "  -diagnostics string\n"
      "    \tЗаписывать контрольные снимки в JSONL (только для проверки)\n"
      "  -login-status\n"
      "    \tПоказать системное состояние автозапуска\n"
      "  -sample\n"
      "    \tВывести системные счётчики и завершить\n";
  // The death-test matcher takes a regular expression; the texts hold no special characters
  // apart from those escaped here.
  auto literal = [](std::string text) {
    std::string out;
    for (char c : text) {
      // For example, "(только" becomes "\(только", so the bracket is matched as text and opens no
      // group.
      if (std::strchr("()[]{}.*+?^$|\\", c) != nullptr) out += '\\';
      out += c;
    }
    return "^" + out + "$";
  };
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), literal(usage));
  // Help ends the parsing where it stands, so the unknown flag after it changes neither the text
  // nor the exit code.
  EXPECT_EXIT(run({"--help", "-x"}), ::testing::ExitedWithCode(0), literal(usage));
  EXPECT_EXIT(run({"-x"}), ::testing::ExitedWithCode(2),
              literal("flag provided but not defined: -x\n" + usage));
  EXPECT_EXIT(run({"-diagnostics"}), ::testing::ExitedWithCode(2),
              literal("flag needs an argument: -diagnostics\n" + usage));
}

}  // namespace
}  // namespace melvar::core
