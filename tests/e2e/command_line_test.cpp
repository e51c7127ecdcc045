// Runs the entry point as its own process, against the scripted fake platform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Each test starts a separate executable, scripted through MELVAR_FAKE_ environment variables, and
// checks how it ended, what it printed and which calls it logged. A test fills `env` and sometimes
// `stdoutPath`, then `run` or the pair `start` and `finish` launches the child, waits for it and
// gathers an Outcome from files in a temporary folder. Settings must be in place before the
// launch, and they stay in force for later launches within the same test. A test that has to act
// on a live child, by polling or signalling it, calls `start` and `finish` itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives empty text, so a child that logged nothing
// reads as one with no calls.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A final newline adds no empty element: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none. Tests that care about the final newline compare the raw text instead.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

long count(const std::vector<std::string>& all, const std::string& what) {
  return std::count(all.begin(), all.end(), what);
}

// Compared byte for byte, tabs included. The heading above it contains argv[0], so the test that
// uses this text builds that line itself.
const std::string kUsage =
    "  -diagnostics string\n"
    "    \tЗаписывать контрольные снимки в JSONL (только для проверки)\n"
    "  -login-status\n"
    "    \tПоказать системное состояние автозапуска\n"
    "  -sample\n"
    "    \tВывести системные счётчики и завершить\n";

struct Outcome {
  int status = -1;  // exit status, or -signal when killed
  std::string out;
  std::string err;
  // Lines of the call log in the order written; `back()` is therefore the last call the child
  // logged.
  std::vector<std::string> calls;
};

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "melvar-e2e-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer.
    dir = mkdtemp(pattern.data());
    env["HOME"] = dir + "/home";
    env["MELVAR_FAKE_LOG"] = dir + "/calls";
    env["MELVAR_FAKE_NO_SLEEP"] = "1";
  }
  void TearDown() override {
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Starts the fake executable with argv[0] = `program`; the child's environment is only `env`.
  pid_t start(const std::vector<std::string>& arguments, const std::string& program = "vostrel") {
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once `argvText` is complete: a later insertion could move the
    // strings and leave these pointers dangling. `envText` below is handled in the same order for
    // the same reason.
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = stdoutPath.empty() ? dir + "/stdout" : stdoutPath;
    // Truncating on open keeps the output of an earlier run in the same test out of this one's
    // result.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // The path is fixed while argv[0] comes from `program`, so a test can choose the name the
    // child sees. posix_spawn returns the error number itself, hence the comparison with 0 below.
    int error = posix_spawn(&pid, FAKE_VOSTREL, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0);
    return pid;
  }

  Outcome finish(pid_t pid) {
    Outcome outcome;
    int status = 0;
    // Blocks until the child ends and reaps it, so the pid must not be signalled or waited for
    // afterwards.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Exit status 2 gives 2, while death by SIGKILL gives -9, so a crash cannot pass for an
    // expected exit status.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // With `stdoutPath` set, the child writes elsewhere and this file is not created by that run,
    // so `out` says nothing about what was printed.
    outcome.out = readFile(dir + "/stdout");
    outcome.err = readFile(dir + "/stderr");
    outcome.calls = lines(readFile(dir + "/calls"));
    // Removed so that calls of this run cannot be counted in the next; it is no error if the child
    // never made the file.
    fs::remove(dir + "/calls");
    return outcome;
  }

  Outcome run(const std::vector<std::string>& arguments, const std::string& program = "vostrel") {
    return finish(start(arguments, program));
  }

  std::string dir;
  std::string stdoutPath;  // empty: a file in `dir`
  std::map<std::string, std::string> env;
};

TEST_F(CommandLineTest, UsageAndErrors) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string firstLine;  // empty: the usage text alone
  };
  // Help wins over an unknown option that follows it, and also works after a valid one. Errors
  // name the option with a single dash and without its value: "--no-such=1" is reported as
  // "-no-such". Three dashes, or a dash with no name before the equals sign, are syntax errors
  // that quote the whole argument.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help", "-x"}, 0, ""},
      {{"-sample", "-help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"--no-such=1"}, 2, "flag provided but not defined: -no-such\n"},
      {{"-diagnostics"}, 2, "flag needs an argument: -diagnostics\n"},
      {{"-sample", "--diagnostics"}, 2, "flag needs an argument: -diagnostics\n"},
      {{"--sample=maybe"}, 2, "invalid boolean value \"maybe\" for -sample: parse error\n"},
      {{"-login-status="}, 2, "invalid boolean value \"\" for -login-status: parse error\n"},
      {{"---sample"}, 2, "bad flag syntax: ---sample\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
      // control characters of the argument are escaped: the error stays one line
      {{"-sample=a\nb\x01\"\\"},
       2,
       "invalid boolean value \"a\\nb\\x01\\\"\\\\\" for -sample: parse error\n"},
      {{"---x\ty\x7f"}, 2, "bad flag syntax: ---x\\ty\\x7f\n"},
      {{"-a\nb"}, 2, "flag provided but not defined: -a\\nb\n"},
      {{"--\x1b[2J=1"}, 2, "flag provided but not defined: -\\x1b[2J\n"},
      // printable names stay byte for byte, non-ASCII included
      {{"-сэмпл"}, 2, "flag provided but not defined: -сэмпл\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    // A path with a space, and not the one really executed, shows that the heading repeats argv[0]
    // unchanged.
    Outcome outcome = run(c.arguments, "/opt/odd name/vostrel");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.firstLine + "Usage of /opt/odd name/vostrel:\n" + kUsage);
    // the process ended at once: not even socket statistics were stopped
    EXPECT_TRUE(outcome.calls.empty());
  }
}

TEST_F(CommandLineTest, LoginStatusWords) {
  // Codes -1 to 3 each have a word; 7 and -2 stand for values outside that range and must print an
  // empty line, still with status 0.
  const std::pair<int, const char*> cases[] = {
      {-1, "unsupported\n"}, {0, "disabled\n"}, {1, "enabled\n"}, {2, "requires-approval\n"},
      {3, "not-found\n"},    {7, "\n"},         {-2, "\n"}};
  std::string diagnostics = dir + "/diag.jsonl";
  for (auto [code, word] : cases) {
    env["MELVAR_FAKE_LOGIN_STATUS"] = std::to_string(code);
    // Login status takes precedence when both modes are asked for: the exact call list below has
    // no counter reading.
    Outcome outcome = run({"-login-status", "-sample", "-diagnostics", diagnostics});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, word);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.calls, (std::vector<std::string>{"login_status", "socket_stop"}));
  }
  // The path was passed on every run, yet this mode must not create the file.
  EXPECT_FALSE(fs::exists(diagnostics));
}

TEST_F(CommandLineTest, SampleLines) {
  struct Case {
    const char* default4;
    const char* default6;
    const char* out;
  };
  // Each entry is name, index, received and sent, with the index matched against the default route
  // variables. The largest unsigned 64-bit value must print in full, which a signed or
  // floating-point conversion would spoil.
  env["MELVAR_FAKE_INTERFACES"] = "en0:4:1:2,utun3:10:5000:3000,ipsec0:12:18446744073709551615:0";
  // Defaults 12 and 10 select ipsec0 and utun3, printed in interface order and not in route order.
  // Default 4 selects en0, which is not followed as a tunnel, so the single TCP/UDP line appears
  // instead.
  const Case cases[] = {
      {"12", "10",
       "utun3: received=5000 sent=3000\nipsec0: received=18446744073709551615 sent=0\n"},
      {"4", "0", "TCP/UDP: received=0 sent=0\n"},
  };
  for (const Case& c : cases) {
    env["MELVAR_FAKE_DEFAULT4"] = c.default4;
    env["MELVAR_FAKE_DEFAULT6"] = c.default6;
    // Parsing stops at the first non-option, so the unknown "-x" after it is not an error.
    Outcome outcome = run({"-sample", "ignored-non-option", "-x"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
    ASSERT_FALSE(outcome.calls.empty());
    EXPECT_EQ(outcome.calls.back(), "socket_stop");
  }
}

// Lines that could not be written are a failure, reported with the system's reason.
TEST_F(CommandLineTest, FailedWriteOfStandardOutputIsAnError) {
  // This device opens normally but fails each write with ENOSPC, so the error arises only when the
  // output is written.
  stdoutPath = "/dev/full";
  env["MELVAR_FAKE_INTERFACES"] = "utun3:10:5000:3000";
  env["MELVAR_FAKE_DEFAULT4"] = "10";
  for (const char* mode : {"-sample", "-login-status"}) {
    SCOPED_TRACE(mode);
    Outcome outcome = run({mode});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, std::string("write standard output: ") + std::strerror(ENOSPC) + "\n");
    ASSERT_FALSE(outcome.calls.empty());
    // A failed write still goes through the cleanup, unlike the exhausted retries tested further
    // down.
    EXPECT_EQ(outcome.calls.back(), "socket_stop");
  }
}

TEST_F(CommandLineTest, OptionsEndAtADoubleDashOrTheFirstNonOption) {
  // Without -sample or -login-status these run the application, which the fake ends at once.
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"--", "-sample"}, {"-", "-sample"}, {"run", "--login-status"}}) {
    Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.status, 0) << arguments.front();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    // The exact list proves that the option after the stop was ignored: had it been parsed, a
    // printing mode would have run instead of "run".
    EXPECT_EQ(outcome.calls, (std::vector<std::string>{"run", "socket_stop"}));
  }
}

TEST_F(CommandLineTest, SampleCreatesTheDiagnosticsFileEmptyWithMode0600) {
  std::string diagnostics = dir + "/diag.jsonl";
  std::ofstream(diagnostics) << "old content";
  fs::permissions(diagnostics, fs::perms(0644));
  fs::remove(diagnostics);
  for (int round = 0; round < 2; ++round) {  // created, then truncated
    Outcome outcome = run({"--sample", "--diagnostics=" + diagnostics});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "TCP/UDP: received=0 sent=0\n");
    ASSERT_TRUE(fs::exists(diagnostics));
    EXPECT_EQ(fs::file_size(diagnostics), 0u);
    EXPECT_EQ(fs::status(diagnostics).permissions() & fs::perms::all, fs::perms(0600));
    // Gives the second round something to truncate. Writing to an existing file keeps its mode, so
    // 0600 is expected again.
    std::ofstream(diagnostics) << "written between runs";
  }
  // An empty value means no diagnostics at all.
  Outcome outcome = run({"-diagnostics=", "-sample"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
}

// A FIFO that nobody reads held the open for ever; it fails like any other open now. (A reader
// that goes away later costs the records only, see the application's own tests.)
TEST_F(CommandLineTest, DiagnosticsFileThatCannotBeOpened) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    // A missing parent folder gives ENOENT. ENXIO is what a non-blocking open for writing gives on
    // a FIFO without a reader.
    int error;
  } cases[] = {{dir + "/missing/diag.jsonl", ENOENT}, {fifo, ENXIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const pid_t pid = start({"-sample", "-diagnostics", c.path});
    // Not a time limit on the meter: only so that a meter stuck in its open fails the case
    // instead of hanging the suite.
    auto ended = [pid] {
      siginfo_t info{};
      // WNOWAIT leaves the child unreaped for `finish`. With WNOHANG the call also returns 0 while
      // the child still runs, so only `si_pid` tells the two apart, and `info` has to start
      // zeroed.
      return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    };
    // At most 300 waits of 100 ms, about 30 seconds.
    for (int i = 0; i < 300 && !ended(); ++i) usleep(100'000);
    // A child that has already ended is still unreaped, so its pid cannot belong to another
    // process and its status does not change. A stuck one ends with -9 and fails the check for 1.
    kill(pid, SIGKILL);
    Outcome outcome = finish(pid);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "open " + c.path + ": " + std::strerror(c.error) + "\n");
    // The open fails before any logged platform call, so there is no "socket_stop" either.
    EXPECT_TRUE(outcome.calls.empty());
  }
}

TEST_F(CommandLineTest, SampleGivesUpAfterTwentyFiveRetries) {
  struct Case {
    const char* variable;
    const char* value;
    const char* err;
  };
  const Case cases[] = {
      {"MELVAR_FAKE_COUNTERS_FAIL", "5", "не удалось прочитать сетевые счётчики (код 5)\n"},
      {"MELVAR_FAKE_SOCKETS_FAIL", "1", "Статистика TCP/UDP недоступна в этой версии macOS\n"},
  };
  for (const Case& c : cases) {
    // `env` outlives each case, so both variables are cleared to leave just one failure active.
    env.erase("MELVAR_FAKE_COUNTERS_FAIL");
    env.erase("MELVAR_FAKE_SOCKETS_FAIL");
    env[c.variable] = c.value;
    std::string diagnostics = dir + "/diag.jsonl";
    Outcome outcome = run({"-sample", "-diagnostics", diagnostics});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
    // One first attempt plus 25 retries make 26 readings, with a sleep only between attempts: 25,
    // none after the last. Counters are read on each attempt even when the sockets are what fails.
    EXPECT_EQ(count(outcome.calls, "counters 128"), 26);
    EXPECT_EQ(count(outcome.calls, "sleep"), 25);
    EXPECT_EQ(count(outcome.calls, "socket_stop"), 0);  // ended at once, no cleanup
    // The file is opened before the readings begin, so it exists although the sample failed.
    EXPECT_TRUE(fs::exists(diagnostics));
  }
}

TEST_F(CommandLineTest, ApplicationEndsOnSignalWithUsageAndDiagnosticsWritten) {
  // The child inherits the write end and learns its number from the environment; the test waits on
  // the read end.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  env["MELVAR_FAKE_TICKS"] = "2";
  env["MELVAR_FAKE_READY_FD"] = std::to_string(ready[1]);
  env["MELVAR_FAKE_INTERFACES"] = "utun4:17:5000:3000";
  env["MELVAR_FAKE_DEFAULT4"] = "17";
  std::string diagnostics = dir + "/diag.jsonl";
  pid_t pid = start({"-diagnostics", diagnostics});
  // With the parent's copy closed, a child that dies early hangs up the pipe and wakes the poll at
  // once instead of after 30 seconds.
  close(ready[1]);
  pollfd waitReady{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&waitReady, 1, 30'000), 1) << "the fake application never became ready";
  close(ready[0]);
  // Two terminations in a row: the first asks to quit, the second must neither ask again
  // nor kill the process on its way out.
  kill(pid, SIGTERM);
  kill(pid, SIGINT);
  Outcome outcome = finish(pid);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  std::vector<std::string> records = lines(readFile(diagnostics));
  ASSERT_EQ(records.size(), 3u);  // two ticks and the last reset tick at quit
  EXPECT_NE(records[0].find("\"Name\":\"utun4\""), std::string::npos);
  std::string usage = readFile(dir + "/home/.config/Melvar/usage.json");
  // Position 0 means the text starts with the day. The check for a closing brace as last character
  // also rules out a trailing newline.
  EXPECT_EQ(usage.find("{\"day\":\""), 0u) << usage;
  EXPECT_EQ(usage.back(), '}');
  EXPECT_EQ(fs::status(dir + "/home/.config/Melvar").permissions() & fs::perms::all,
            fs::perms(0700));
  ASSERT_FALSE(outcome.calls.empty());
  EXPECT_EQ(outcome.calls.back(), "socket_stop");  // from the save at quit
}

}  // namespace
