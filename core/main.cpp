#include "core/main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/boundary.h"
#include "core/command_line.h"
#include "core/diagnostics.h"
#include "core/json_writer.h"
#include "core/quit_watcher.h"
#include "core/socket_meter.h"
#include "core/usage_store.h"

namespace melvar::core {
namespace {

constexpr int kSampleRetries = 25;

// Ends the process without running any cleanup of the entry point or of static objects.
[[noreturn]] void endAtOnce(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

std::string loginStatusWord(int code) {
  switch (code) {
    case -1:
      return "unsupported";
    case 0:
      return "disabled";
    case 1:
      return "enabled";
    case 2:
      return "requires-approval";
    case 3:
      return "not-found";
    default:
      return "";
  }
}

// Output that never arrived (a full disk, a closed file) must not pass for success.
bool flushStandardOutput() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  const int error = errno;
  std::fprintf(stderr, "write standard output: %s\n", std::strerror(error));
  return false;
}

std::unique_ptr<char[]> heapCopy(const std::string& text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

// Runs at every return of the entry point, in reverse order of declaration.
struct SocketStopper {
  ~SocketStopper() { stopSockets(); }
};
struct DiagnosticsCloser {
  ~DiagnosticsCloser() {
    if (diagnosticsFile >= 0) close(diagnosticsFile);
    diagnosticsFile = -1;
  }
};

}  // namespace

Expected<std::vector<counter>> allCounters() {
  // A machine with containers or virtual machines passes 128 interfaces easily (every veth
  // counts). A list longer than the array is read again into one twice as large, and the size
  // that fitted is kept for the next reading, so that every interface is seen, each tunnel
  // among them.
  int& capacity = counterCapacity;
  std::vector<melvar_counter> records(static_cast<std::size_t>(capacity));
  int n = melvar_counters(records.data(), capacity);
  while (n == kCountersOverflow && capacity < kMaxCounterCapacity) {
    capacity *= 2;
    records.assign(static_cast<std::size_t>(capacity), melvar_counter{});
    n = melvar_counters(records.data(), capacity);
  }
  if (n < 0) {
    long long code = -static_cast<long long>(n);
    return Error{"не удалось прочитать сетевые счётчики (код " + std::to_string(code) + ")"};
  }
  // A platform that claims more than we gave it room for is not trusted past the array.
  std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), records.size());
  std::vector<counter> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const melvar_counter& record = records[i];
    result.push_back(counter{std::string(record.name, strnlen(record.name, sizeof record.name)),
                             record.index, record.received, record.sent});
  }
  return result;
}

Expected<std::vector<counter>> counters(std::int64_t* countedAt) {
  Expected<std::vector<counter>> all = allCounters();
  if (!all) return all;
  int ipv4 = melvar_default_index(2);
  int ipv6 = melvar_default_index(30);
  std::vector<counter> tunnels = selectCounters(all.value(), {ipv4, ipv6});
  if (!tunnels.empty()) {
    stopSockets();
    return tunnels;
  }
  return socketCounters(countedAt);
}

void display(const std::string& title, const std::string& details, const std::string& problem) {
  std::unique_ptr<char[]> titleCopy = heapCopy(title);
  std::unique_ptr<char[]> detailsCopy = heapCopy(details);
  std::unique_ptr<char[]> problemCopy = heapCopy(problem);
  melvar_display(titleCopy.get(), detailsCopy.get(), problemCopy.get());
  problemCopy.reset();
  detailsCopy.reset();
  titleCopy.reset();
}

void applicationMode() {
  // A diagnostics file that is a pipe whose reader went away must cost its records, not the
  // process and with it the final save.
  signal(SIGPIPE, SIG_IGN);
  // Before the store: a signal during a slow load (or in the first milliseconds) then waits for
  // the loop and ends the run in order, instead of ending it by its default action.
  QuitWatcher watcher;
  watcher.start();
  openStore();
  melvar_run();
  watcher.stop();
}

int entryPoint(int argc, char** argv) {
  SocketStopper stopper;
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";

  ParsedCommandLine parsed = parseCommandLine(arguments);
  if (parsed.outcome == ParsedCommandLine::Outcome::Help) {
    std::fputs(usageText(program).c_str(), stderr);
    endAtOnce(0);
  }
  if (parsed.outcome == ParsedCommandLine::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usageText(program).c_str());
    endAtOnce(2);
  }
  const Options& options = parsed.options;

  if (options.loginStatus) {
    std::printf("%s\n", loginStatusWord(melvar_login_status()).c_str());
    return flushStandardOutput() ? 0 : 1;
  }

  DiagnosticsCloser closer;
  if (!options.diagnostics.empty()) {
    // Without waiting: a FIFO nobody reads would hold an ordinary open for ever; without a
    // reader it fails (ENXIO) like any other open. The writes stay ordinary ones.
    int fd = open(options.diagnostics.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      std::fprintf(stderr, "open %s: %s\n", options.diagnostics.c_str(), std::strerror(errno));
      endAtOnce(1);
    }
    diagnosticsFile = fd;
  }

  if (options.sample) {
    Expected<std::vector<counter>> list = counters();
    for (int retry = 0; !list && retry < kSampleRetries; ++retry) {
      sleepSeconds(1);
      list = counters();
    }
    if (!list) {
      std::fprintf(stderr, "%s\n", list.error().text.c_str());
      endAtOnce(1);
    }
    for (const counter& c : list.value()) {
      std::printf("%s: received=%llu sent=%llu\n", validUtf8(c.Name).c_str(),
                  static_cast<unsigned long long>(c.Received),
                  static_cast<unsigned long long>(c.Sent));
    }
    return flushStandardOutput() ? 0 : 1;
  }

  applicationMode();
  return 0;
}

}  // namespace melvar::core

extern "C" void melvar_set_mode(int mode) {
  melvar::core::speedMode = mode != 0;
}

extern "C" void melvar_save(void) {
  try {
    melvar::core::save();
  } catch (...) {
  }
  melvar::core::stopSockets();
}
