/*
 * Spawns a child with its output sent to files, signals it, polls for its end and reads those
 * files back. The calls share pid_, which is positive from a successful start until waitEnd reaps
 * the child.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "tests/support/files.h"

extern char** environ;

namespace melvar::testing {

MeterProcess::~MeterProcess() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught or ignored, so the blocking wait after it does not hang on a
    // stubborn child.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool MeterProcess::start(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // A kept HOME would precede the one added below, and getenv commonly returns the first match.
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=")) continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home_.string());
  std::vector<std::string> args = argv;
  std::vector<char*> cargv, cenv;
  // These pointers lead into args and env, so neither may change before the spawn returns.
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (home_ / "stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (home_ / "stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int failed =
      posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn the pid's value is unspecified.
  if (failed != 0) pid_ = -1;
  return failed == 0;
}

bool MeterProcess::signal(int number) const {
  return pid_ > 0 && kill(pid_, number) == 0;
}

std::optional<int> MeterProcess::waitEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A reaped pid can be reused; -1 keeps signal() and the destructor off a stranger.
      pid_ = -1;
      // This is the raw status: exit code 3 arrives as 768, so decode it with WEXITSTATUS.
      return status;
    }
    // Tested after waitpid, so a zero limit still polls once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

std::string MeterProcess::out() const {
  return readFile(home_ / "stdout");
}

std::string MeterProcess::err() const {
  return readFile(home_ / "stderr");
}

}  // namespace melvar::testing
