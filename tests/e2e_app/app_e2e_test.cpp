// The built meter, run as a user would run it, with a temporary HOME: the printing modes, and the
// application mode ended by SIGTERM and SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns_fixture.h"
#include "tests/support/process.h"

namespace {

using melvar::testing::readFile;
using melvar::testing::writeFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  return day;
}

class Meter : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<melvar::testing::TempFolder>("vostrel-e2e");
    home_ = folder_->path();
    process_ = std::make_unique<melvar::testing::MeterProcess>(home_);
  }

  void TearDown() override {
    process_.reset();
    folder_.reset();
  }

  fs::path usageFile() const { return home_ / ".config" / "Melvar" / "usage.json"; }
  fs::path diagnostics() const { return home_ / "diagnostics.jsonl"; }

  // Starts the meter with its output in files under the temporary HOME; `launcher` (such as
  // "ip netns exec NAME") runs it when given.
  void start(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> argv = launcher;
    argv.push_back(MELVAR_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(process_->start(argv));
  }

  // The exit status, or -1 when the process ended otherwise or did not end in time.
  int waitExit(std::chrono::seconds limit = 30s) {
    const std::optional<int> status = process_->waitEnd(limit);
    if (!status) {
      ADD_FAILURE() << "still running after " << limit.count() << " s";
      return -1;
    }
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    ADD_FAILURE() << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    return -1;
  }

  void signal(int number) { ASSERT_TRUE(process_->signal(number)); }

  // Waits until the diagnostics file holds `count` complete records, which proves the event
  // loop is running (the first one is the launch reading).
  bool waitRecords(size_t count, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = readFile(diagnostics());
      size_t complete = 0;
      for (char c : text) complete += c == '\n';
      if (complete >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string out() const { return process_->out(); }
  std::string err() const { return process_->err(); }

  std::unique_ptr<melvar::testing::TempFolder> folder_;
  fs::path home_;
  std::unique_ptr<melvar::testing::MeterProcess> process_;
};

TEST_F(Meter, SampleAndLoginStatusPrintTheirLines) {
  start({"-login-status"});
  EXPECT_EQ(waitExit(), 0);
  EXPECT_EQ(out(), "disabled\n");

  start({"-sample"});
  ASSERT_EQ(waitExit(60s), 0) << err();
  std::vector<std::string> printed = lines(out());
  ASSERT_FALSE(printed.empty());
  const std::regex line(R"([^:]{1,15}: received=[0-9]+ sent=[0-9]+)");
  for (const std::string& l : printed) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(err(), "");
}

// `ip -n NAME` with each of the commands, in order; false at the first that fails.
bool runAll(const melvar::testing::Namespace& ns, const std::vector<std::string>& commands) {
  for (const std::string& command : commands) {
    if (!ns.ip(command)) {
      ADD_FAILURE() << "ip -n " << ns.name() << " " << command;
      return false;
    }
  }
  return true;
}

// The usual VPN links of Linux are followed as tunnels: a veth named like one carries the default
// route, directly or, as WireGuard's tools set it up, through a rule and a table of its own.
TEST_F(Meter, SampleInsideANamespaceFollowsTheVpnLinkOnTheDefaultRoute) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  auto link = [](const std::string& name, const std::string& address) {
    return std::vector<std::string>{"link add " + name + " type veth peer name x" + name,
                                    "link set " + name + " up", "link set x" + name + " up",
                                    "addr add " + address + " dev " + name};
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    const char* follows;  // the one line's name
  };
  const Case cases[] = {
      {"WireGuard", join(link("wg0", "10.98.0.1/24"), {"route add default dev wg0"}), "wg0"},
      {"OpenVPN tun", join(link("tun0", "10.98.0.1/24"), {"route add default dev tun0"}), "tun0"},
      {"OpenVPN tap", join(link("tap1", "10.98.0.1/24"), {"route add default dev tap1"}), "tap1"},
      {"policy routing",
       join(join(link("eth9", "10.97.0.1/24"), link("wg1", "10.98.0.1/24")),
            {"route add default dev eth9", "route add default dev wg1 table 51820",
             "rule add not fwmark 51820 table 51820",
             "rule add table main suppress_prefixlength 0"}),
       "wg1"},
      {"no VPN", join(link("eth9", "10.97.0.1/24"), {"route add default dev eth9"}), "TCP/UDP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const melvar::testing::Namespace ns("vostrel-vpn");
    ASSERT_TRUE(ns.ok()) << "ip netns is not available";
    ASSERT_TRUE(runAll(ns, c.setup));
    start({"-sample"}, {"ip", "netns", "exec", ns.name()});
    ASSERT_EQ(waitExit(60s), 0) << err();
    const std::regex line(std::string(c.follows) + ": received=[0-9]+ sent=[0-9]+\n");
    EXPECT_TRUE(std::regex_match(out(), line)) << out();
    EXPECT_EQ(err(), "");
  }
}

TEST_F(Meter, SigtermQuitsInOrderAndWritesTheUsageFile) {
  start({"-diagnostics", diagnostics().string()});
  ASSERT_TRUE(waitRecords(1)) << err();
  signal(SIGTERM);
  ASSERT_EQ(waitExit(), 0);

  struct stat file {
  }, dir{};
  ASSERT_EQ(stat(usageFile().c_str(), &file), 0);
  ASSERT_EQ(stat(usageFile().parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  struct stat diag {};
  ASSERT_EQ(stat(diagnostics().c_str(), &diag), 0);
  EXPECT_EQ(diag.st_mode & 0777, 0600u);

  const std::string usage = readFile(usageFile());
  const std::regex compact("\\{\"day\":\"" + today() +
                           "\",\"day_received\":[0-9]+,\"day_sent\":[0-9]+,"
                           "\"total_received\":[0-9]+,\"total_sent\":[0-9]+\\}");
  EXPECT_TRUE(std::regex_match(usage, compact)) << usage;

  // The launch reading and the final reading at quit each leave a record, in order, keys in order.
  std::vector<std::string> records = lines(readFile(diagnostics()));
  ASSERT_GE(records.size(), 2u);
  const std::vector<std::string> keys{"At", "Counters", "Down", "Up", "Usage", "Title", "Width"};
  std::string previousAt;
  for (const std::string& record : records) {
    auto parsed = nlohmann::ordered_json::parse(record);
    std::vector<std::string> seen;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) seen.push_back(it.key());
    EXPECT_EQ(seen, keys) << record;
    EXPECT_GE(parsed["At"].get<std::string>(), previousAt);
    previousAt = parsed["At"].get<std::string>();
  }
  // The launch reading is a reset reading: it never reports a speed.
  auto first = nlohmann::json::parse(records.front());
  EXPECT_EQ(first["Down"], 0);
  EXPECT_EQ(first["Up"], 0);
}

TEST_F(Meter, DoubleSigintQuitsOnceWithStatusZero) {
  start({"-diagnostics", diagnostics().string()});
  ASSERT_TRUE(waitRecords(1)) << err();
  signal(SIGINT);
  signal(SIGINT);
  EXPECT_EQ(waitExit(), 0);
  EXPECT_TRUE(fs::exists(usageFile()));
}

TEST_F(Meter, TotalsSurviveARestart) {
  fs::create_directories(usageFile().parent_path());
  writeFile(usageFile(), "{\"day\":\"" + today() +
                             "\",\"day_received\":700,\"day_sent\":300,"
                             "\"total_received\":5000000000,\"total_sent\":4000000000}");
  for (int run = 0; run < 2; ++run) {
    fs::remove(diagnostics());  // the records of the first run must not pass for the second's
    start({"-diagnostics", diagnostics().string()});
    ASSERT_TRUE(waitRecords(1)) << err();
    signal(SIGTERM);
    ASSERT_EQ(waitExit(), 0);
    auto usage = nlohmann::json::parse(readFile(usageFile()));
    EXPECT_EQ(usage["day"], today());
    EXPECT_GE(usage["day_received"].get<unsigned long long>(), 700u);
    EXPECT_GE(usage["day_sent"].get<unsigned long long>(), 300u);
    EXPECT_GE(usage["total_received"].get<unsigned long long>(), 5000000000ull);
    EXPECT_GE(usage["total_sent"].get<unsigned long long>(), 4000000000ull);
  }
}

TEST_F(Meter, AnUnreadableUsageFileIsLeftAsItWas) {
  fs::create_directories(usageFile().parent_path());
  const std::string broken = "{\"day\":\"2025-03-07\",\"day_received\":-1";
  writeFile(usageFile(), broken);
  start({"-diagnostics", diagnostics().string()});
  ASSERT_TRUE(waitRecords(1)) << err();
  signal(SIGTERM);
  ASSERT_EQ(waitExit(), 0);
  EXPECT_EQ(readFile(usageFile()), broken);
  for (const auto& entry : fs::directory_iterator(usageFile().parent_path()))
    EXPECT_EQ(entry.path().filename(), "usage.json") << "left behind: " << entry.path();
}

}  // namespace

namespace {

// A terminal that closes or a session that ends sends SIGHUP: the same orderly end as SIGTERM.
TEST_F(Meter, SighupQuitsInOrderAndWritesTheUsageFile) {
  start({"-diagnostics", diagnostics().string()});
  ASSERT_TRUE(waitRecords(1)) << err();
  signal(SIGHUP);
  ASSERT_EQ(waitExit(), 0);
  const std::vector<std::string> records = lines(readFile(diagnostics()));
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(records.back())["Usage"].dump(), readFile(usageFile()));
}

// Diagnostics into a pipe whose reader has gone: the records are lost, the final save is not.
TEST_F(Meter, DiagnosticsIntoAPipeWithoutReaderCostNoSave) {
  ASSERT_EQ(mkfifo(diagnostics().c_str(), 0600), 0);
  const int reader = open(diagnostics().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  start({"-diagnostics", diagnostics().string()});
  std::string got;
  for (int i = 0; i < 3000 && got.find('\n') == std::string::npos; ++i) {
    char buffer[4096];
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(10ms);
  }
  close(reader);
  ASSERT_NE(got.find('\n'), std::string::npos) << err();
  signal(SIGTERM);  // the final reading writes into the pipe, then saves
  ASSERT_EQ(waitExit(), 0);
  EXPECT_TRUE(fs::exists(usageFile()));
}

// A FIFO in place of any file the meter reads at start held it in an open that never returned,
// with the quit signals already blocked. Each is now refused at once and left where it is.
TEST_F(Meter, FifoInPlaceOfAnyFileReadAtStartHoldsNothing) {
  const fs::path config = home_ / ".config";
  const fs::path places[] = {
      config / "Melvar" / "usage.json",
      config / "local.vostrel.app.json",
      config / "local.melvar.app.json",
      config / "autostart" / "vostrel.desktop",
  };
  for (const fs::path& place : places) {
    SCOPED_TRACE(place);
    fs::remove_all(config);
    fs::remove(diagnostics());
    fs::create_directories(place.parent_path());
    ASSERT_EQ(mkfifo(place.c_str(), 0600), 0);
    start({"-diagnostics", diagnostics().string()});
    ASSERT_TRUE(waitRecords(1)) << err();
    signal(SIGTERM);
    ASSERT_EQ(waitExit(), 0);
    EXPECT_TRUE(fs::is_fifo(place));
  }
  start({"-login-status"});
  ASSERT_EQ(waitExit(), 0);
  EXPECT_EQ(out(), "disabled\n");
}

// A settings file nested deeper than any settings need crashed every start; it is now damaged:
// the meter runs on defaults and leaves the file as it was.
TEST_F(Meter, DeeplyNestedSettingsFileRunsOnDefaultsAndIsKept) {
  const fs::path settings = home_ / ".config" / "local.vostrel.app.json";
  fs::create_directories(settings.parent_path());
  const int depth = 200000;
  const std::string text =
      "{\"interval\":5,\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  writeFile(settings, text);
  start({"-diagnostics", diagnostics().string()});
  ASSERT_TRUE(waitRecords(1)) << err();
  signal(SIGTERM);
  ASSERT_EQ(waitExit(), 0);
  EXPECT_EQ(readFile(settings), text);
}

// The libraries among `libraries` that the dynamic loader's record in `folder` (LD_DEBUG=files,
// one file per process) says were loaded.
std::vector<std::string> loadedAmong(const fs::path& folder,
                                     const std::vector<std::string>& libraries) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("ld.", 0) != 0) continue;
    std::istringstream record(readFile(entry.path()));
    for (std::string line; std::getline(record, line);) {
      const size_t at = line.find("file=");
      if (at == std::string::npos) continue;
      const std::string file = line.substr(at + 5, line.find_first_of(" \t", at) - at - 5);
      for (const std::string& library : libraries) {
        if (file.find(library) != std::string::npos &&
            std::find(found.begin(), found.end(), library) == found.end()) {
          found.push_back(library);
        }
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The printing modes are as light as their counting: no drawing, text or bus library is
// loaded, nor the user interface that needs them. The application mode loads them all.
TEST_F(Meter, OnlyTheApplicationModeLoadsTheUserInterface) {
  const std::vector<std::string> heavy{"vostrel-ui.so", "libcairo",    "libpango", "libfontconfig",
                                       "libfreetype",   "libharfbuzz", "libglib",  "libgio",
                                       "libgtk",        "libX11"};
  struct Run {
    std::vector<std::string> args;
    bool application;
  };
  const std::vector<Run> runs{{{"-sample"}, false},
                              {{"-login-status"}, false},
                              {{"-diagnostics", diagnostics().string()}, true}};
  for (const Run& run : runs) {
    const fs::path record = home_ / ("loader-" + std::to_string(&run - runs.data()));
    fs::create_directories(record);
    setenv("LD_DEBUG", "files", 1);
    setenv("LD_DEBUG_OUTPUT", (record / "ld").c_str(), 1);
    setenv("VOSTREL_FRONT", "headless", 1);
    start(run.args);
    unsetenv("LD_DEBUG");
    unsetenv("LD_DEBUG_OUTPUT");
    unsetenv("VOSTREL_FRONT");
    if (run.application) {
      ASSERT_TRUE(waitRecords(1)) << err();
      signal(SIGTERM);
    }
    ASSERT_EQ(waitExit(60s), 0) << run.args.front() << ": " << err();
    const std::vector<std::string> loaded = loadedAmong(record, heavy);
    if (run.application) {
      for (const char* library : {"vostrel-ui.so", "libcairo", "libpango", "libgio"}) {
        EXPECT_NE(std::find(loaded.begin(), loaded.end(), library), loaded.end()) << library;
      }
    } else {
      EXPECT_EQ(loaded, std::vector<std::string>{}) << run.args.front();
    }
  }
}

// Without its user interface the application mode cannot run: it says so and fails, and the
// totals on disk stay as they were.
TEST_F(Meter, AMissingUserInterfaceFailsWithAClearErrorAndKeepsTheTotals) {
  // The executable alone, in a folder of its own: no module beside it, none installed under it.
  const fs::path alone = home_ / "bin" / "vostrel";
  fs::create_directories(alone.parent_path());
  fs::copy_file(MELVAR_BINARY, alone);
  fs::create_directories(usageFile().parent_path());
  const std::string totals =
      "{\"day\":\"2025-03-07\",\"day_received\":1,\"day_sent\":2,"
      "\"total_received\":3,\"total_sent\":4}";
  writeFile(usageFile(), totals);
  ASSERT_TRUE(process_->start({alone.string(), "-diagnostics", diagnostics().string()}));
  EXPECT_EQ(waitExit(), 1);
  EXPECT_NE(err().find("load the user interface: "), std::string::npos) << err();
  EXPECT_NE(err().find("vostrel-ui.so"), std::string::npos) << err();
  EXPECT_EQ(readFile(usageFile()), totals);
  // The printing modes need no user interface.
  ASSERT_TRUE(process_->start({alone.string(), "-login-status"}));
  EXPECT_EQ(waitExit(), 0) << err();
  EXPECT_EQ(out(), "disabled\n");
}

// A copied meter loads a module only from a folder chain that nobody but root and the running
// user can change: the build tree and an installed prefix load, a planted module does not.
TEST_F(Meter, AModuleIsLoadedOnlyFromFoldersNobodyElseCanChange) {
  struct Case {
    const char* name;
    bool beside;         // the module beside the executable, else under ../lib/vostrel/modules
    const char* change;  // what is changed, relative to the case's folder ("" for nothing)
    mode_t mode;
    uid_t owner;  // 0: left as it is
    bool loads;
  };
  const std::vector<Case> cases{
      {"installed", false, "", 0, 0, true},
      {"a folder on the way anyone may write to", false, "lib", 0777, 0, false},
      {"a sticky folder on the way", false, "lib", 01777, 0, true},
      {"a module anyone may write to", false, "lib/vostrel/modules/vostrel-ui.so", 0666, 0, false},
      {"beside, in a folder its group may write to", true, "bin", 0775, 0, false},
      {"a folder of another user", false, "lib/vostrel/modules", 0755, 65534, false},
  };
  const fs::path module = fs::path(MELVAR_BINARY).parent_path() / "vostrel-ui.so";
  for (const Case& c : cases) {
    if (c.owner != 0 && geteuid() != 0) continue;  // only root can give a folder away
    const fs::path root = home_ / ("case-" + std::to_string(&c - cases.data()));
    const fs::path exe = root / "bin" / "vostrel";
    const fs::path planted =
        c.beside ? root / "bin" / "vostrel-ui.so" : root / "lib/vostrel/modules/vostrel-ui.so";
    fs::create_directories(exe.parent_path());
    fs::create_directories(root / "lib/vostrel/modules");
    for (const fs::path& folder :
         {root, root / "bin", root / "lib", root / "lib/vostrel", root / "lib/vostrel/modules"}) {
      ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    }
    fs::copy_file(MELVAR_BINARY, exe);
    fs::copy_file(module, planted);
    if (*c.change != '\0') {
      const fs::path changed = root / c.change;
      ASSERT_EQ(chmod(changed.c_str(), c.mode), 0) << c.name;
      if (c.owner != 0) {
        ASSERT_EQ(chown(changed.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
      }
    }
    std::error_code ignored;
    fs::remove(diagnostics(), ignored);
    fs::remove(usageFile(), ignored);
    ASSERT_TRUE(process_->start({exe.string(), "-diagnostics", diagnostics().string()}));
    if (c.loads) {
      ASSERT_TRUE(waitRecords(1)) << c.name << ": " << err();
      signal(SIGTERM);
      EXPECT_EQ(waitExit(), 0) << c.name << ": " << err();
    } else {
      EXPECT_EQ(waitExit(), 1) << c.name;
      const std::string why =
          c.owner != 0 ? " belongs to another user" : " may be changed by other users";
      EXPECT_NE(err().find("load the user interface: " + fs::canonical(planted).string() +
                           ": not loaded, as " + (root / c.change).string() + why),
                std::string::npos)
          << c.name << ": " << err();
      EXPECT_FALSE(fs::exists(usageFile())) << c.name;
    }
  }
}

// No cache or font file the meter can meet keeps it from starting: damaged fontconfig caches (its
// own of an earlier version, fontconfig's), damaged faces among the user's fonts and a font
// configuration naming them. Each start counts and measures its title.
TEST_F(Meter, DamagedFontCachesAndFacesNeverStopAStart) {
  // The real face, cut short and with bytes changed through it, as a disk or an editor leaves it.
  std::string face = readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  if (face.empty()) GTEST_SKIP() << "the DejaVu faces are not installed";
  face.resize(face.size() / 3);
  for (size_t at = 12; at < face.size(); at += face.size() / 17)
    face[at] = static_cast<char>(~face[at]);
  // A cache's mmap magic, then garbage that claims huge offsets.
  std::string cache("\x04\xfc\x02\xfc\x08\x00\x00\x00", 8);
  for (int i = 0; i < 512; ++i) cache += static_cast<char>(i % 2 ? 0xff : 0x7f);
  struct Case {
    const char* name;
    const char* file;  // under the home
    std::string text;
  };
  const std::vector<Case> cases{
      {"the meter's own cache of an earlier version", ".cache/vostrel/fontconfig/0-le64.cache-8",
       cache},
      {"fontconfig's cache of the user's fonts",
       ".cache/fontconfig/a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5-le64.cache-8", cache},
      {"a damaged face among the user's fonts", ".local/share/fonts/DejaVuSans.ttf", face},
      {"a face that is no face", ".fonts/Broken.ttf", std::string("\0\1\0\0garbage", 11)},
      {"a font configuration naming them", ".config/fontconfig/fonts.conf",
       "<?xml version=\"1.0\"?><fontconfig><dir>~/.fonts</dir><dir>~/.local/share/fonts</dir>"
       "<cachedir>~/.cache/fontconfig</cachedir><include>nowhere.conf</include><match"},
  };
  // The caches fontconfig would read are the home's, for this test only.
  struct CacheHome {
    explicit CacheHome(const fs::path& folder) {
      if (const char* value = std::getenv("XDG_CACHE_HOME")) saved = value;
      setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    }
    ~CacheHome() {
      if (saved) {
        setenv("XDG_CACHE_HOME", saved->c_str(), 1);
      } else {
        unsetenv("XDG_CACHE_HOME");
      }
    }
    std::optional<std::string> saved;
  } cacheHome(home_ / ".cache");
  for (const Case& c : cases) {
    // Each case adds its damage to what the ones before left.
    fs::create_directories((home_ / c.file).parent_path());
    writeFile(home_ / c.file, c.text);
    std::error_code ignored;
    fs::remove(diagnostics(), ignored);
    start({"-diagnostics", diagnostics().string()});
    ASSERT_TRUE(waitRecords(1)) << c.name << ": " << err();
    signal(SIGTERM);
    EXPECT_EQ(waitExit(), 0) << c.name << ": " << err();
    const std::vector<std::string> records = lines(readFile(diagnostics()));
    ASSERT_FALSE(records.empty()) << c.name;
    EXPECT_GT(nlohmann::json::parse(records.back()).value("Width", 0.0), 0) << c.name;
  }
}

// A cache folder whose name is not UTF-8 (nothing forbids one) once went into fontconfig's XML:
// two "Fontconfig error" lines at every start. The meter says nothing and draws its text.
TEST_F(Meter, CacheFolderNamedWithInvalidUtf8StartsSilently) {
  const char* saved = std::getenv("XDG_CACHE_HOME");
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("XDG_CACHE_HOME", (home_ / "cache-\xff\xfe").c_str(), 1);
  start({"-diagnostics", diagnostics().string()});
  before ? setenv("XDG_CACHE_HOME", before->c_str(), 1) : unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(waitRecords(1)) << err();
  signal(SIGTERM);
  EXPECT_EQ(waitExit(), 0) << err();
  EXPECT_EQ(err(), "");
  const std::vector<std::string> records = lines(readFile(diagnostics()));
  ASSERT_FALSE(records.empty());
  EXPECT_GT(nlohmann::json::parse(records.back()).value("Width", 0.0), 0);
}

// A front asked for that cannot start (here: a display that does not exist) leaves the meter
// counting headless, and says why, so that a person looking for the item in vain can tell.
TEST_F(Meter, AFrontThatCannotStartSaysSoAndTheMeterCountsOn) {
  const char* display = std::getenv("DISPLAY");
  const std::optional<std::string> saved =
      display != nullptr ? std::optional<std::string>(display) : std::nullopt;
  setenv("VOSTREL_FRONT", "xembed", 1);
  setenv("DISPLAY", ":32767", 1);
  start({"-diagnostics", diagnostics().string()});
  unsetenv("VOSTREL_FRONT");
  if (saved) {
    setenv("DISPLAY", saved->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_TRUE(waitRecords(1)) << err();
  signal(SIGTERM);
  ASSERT_EQ(waitExit(), 0);
  EXPECT_NE(err().find("the desktop front (xembed) could not start"), std::string::npos) << err();
  EXPECT_NE(err().find("running headless"), std::string::npos) << err();
  EXPECT_TRUE(fs::exists(usageFile()));
}

}  // namespace
