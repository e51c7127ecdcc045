// Runs the built meter as a user would: its own HOME, no terminal, its output in files.
#ifndef MELVAR_TESTS_SUPPORT_PROCESS_H
#define MELVAR_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace melvar::testing {

class MeterProcess {
 public:
  // `home` becomes HOME (XDG_CONFIG_HOME is dropped); standard output and error go to
  // home/stdout and home/stderr.
  explicit MeterProcess(std::filesystem::path home) : home_(std::move(home)) {}
  // A process still running is killed and reaped.
  ~MeterProcess();
  MeterProcess(const MeterProcess&) = delete;
  MeterProcess& operator=(const MeterProcess&) = delete;

  // Starts `argv` (the program first, looked up in PATH when it has no slash); false when it
  // cannot be started.
  bool start(const std::vector<std::string>& argv);
  pid_t pid() const { return pid_; }
  bool signal(int number) const;
  // The wait status once the process ended within `limit`; nothing otherwise.
  std::optional<int> waitEnd(std::chrono::milliseconds limit = std::chrono::seconds(30));

  const std::filesystem::path& home() const { return home_; }
  std::string out() const;
  std::string err() const;

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
};

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_PROCESS_H
