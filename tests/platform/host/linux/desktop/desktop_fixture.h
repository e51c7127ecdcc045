// What the desktop tests share: child processes started and ended by PID (the meter, a bus, a
// display, a panel), a temporary HOME, and the meter's diagnostics records.
#ifndef MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_DESKTOP_FIXTURE_H
#define MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_DESKTOP_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace melvar::desktop_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when `program` can be run from PATH.
inline bool haveProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A child process, killed at the end of the test if it is still running.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  // `env` replaces the variables it names; `out` receives standard output and error.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const fs::path& out, const std::vector<std::string>& unset = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& v : env) replaced = replaced || v.substr(0, v.find('=')) == name;
      for (const auto& u : unset) replaced = replaced || u == name;
      if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<std::string> args = argv;
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : environment) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // Everything the child needs is made before the fork: between fork and exec it may only
    // make system calls.
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || outFd < 0) {
      if (in >= 0) close(in);
      if (outFd >= 0) close(outFd);
      return false;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that crashes takes its children with it: no bus or display outlives it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(in, 0);
      dup2(outFd, 1);
      dup2(outFd, 2);
      execvpe(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(in);
    close(outFd);
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      return false;
    }
    return true;
  }
  // The exit status; -1 when it ended by a signal or is still running after `limit`.
  int waitExit(std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// Waits for `done`, running `pump` in between; false after `limit`.
inline bool waitFor(const std::function<bool()>& done, const std::function<void()>& pump = {},
                    std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pump) pump();
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/vostrel-desktop-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path diagnostics() const { return path_ / "diagnostics.jsonl"; }
  fs::path usageFile() const { return path_ / ".config" / "Melvar" / "usage.json"; }
  fs::path log() const { return path_ / "log"; }

  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> result;
    std::istringstream in(readFile(diagnostics()));
    for (std::string line; std::getline(in, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) result.push_back(parsed);
    }
    return result;
  }

 private:
  fs::path path_;
};

}  // namespace melvar::desktop_test

#endif  // MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_DESKTOP_FIXTURE_H
