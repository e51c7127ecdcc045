/*
 * Answers the core's platform calls from one shared script, platform(), and records them there in
 * call order. A test fills the script first and then drives the core, which gets back the scripted
 * values or sets off a scripted callback. Quit requests take another path: a counter with its own
 * lock, which a thread can wait on.
 */
#include "tests/support/fake_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

namespace melvar::testing::fake_platform {
namespace {

// Guards quitCount alone; the script and record in platform() have no lock.
std::mutex quitMutex;
std::condition_variable quitChanged;
int quitCount = 0;

void record(const std::string& call) {
  Platform& p = platform();
  p.calls.push_back(call);
  if (p.logPath.empty()) return;
  // Appended at once: the process under test may end without running any destructor.
  int fd = open(p.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = call + "\n";
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

}  // namespace

Platform& platform() {
  // Built on first use, so another file's static initialiser can fill the script before main.
  static Platform instance;
  return instance;
}

void reset() {
  // Drops the callbacks and logPath too, so later calls no longer reach the file.
  platform() = Platform{};
  std::lock_guard lock(quitMutex);
  quitCount = 0;
}

void note(const std::string& event) {
  record(event);
}

void addInterface(const std::string& name, unsigned int index, unsigned long long received,
                  unsigned long long sent) {
  melvar_counter record{};
  // The zeroed record keeps its last byte, so a longer name is cut but still terminated.
  std::strncpy(record.name, name.c_str(), sizeof record.name - 1);
  record.index = index;
  record.received = received;
  record.sent = sent;
  platform().interfaces.push_back(record);
}

int quitRequests() {
  std::lock_guard lock(quitMutex);
  return quitCount;
}

bool waitForQuitRequests(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(quitMutex);
  // The count is tested before sleeping, so an earlier request is not missed; a timeout gives
  // false unless the count was reached.
  return quitChanged.wait_for(lock, timeout, [&] { return quitCount >= count; });
}

}  // namespace melvar::testing::fake_platform

using melvar::testing::fake_platform::platform;

extern "C" int melvar_counters(melvar_counter* records, int capacity) {
  melvar::testing::fake_platform::record("counters " + std::to_string(capacity));
  melvar::testing::fake_platform::Platform& p = platform();
  // Counted failures come before countersError: with countersFailures at 2, two calls return -5
  // and the third goes on to the checks below.
  if (p.countersFailures > 0) {
    --p.countersFailures;
    return -5;
  }
  if (p.countersError != 0) return p.countersError;
  // As the platform does: more interfaces than records fail rather than write past the array.
  if (p.reportedCount < 0 && p.interfaces.size() > static_cast<std::size_t>(capacity)) return -84;
  // Only what fits is copied, whatever reportedCount claims: capacity 4, 6 interfaces and
  // reportedCount 9 copy 4 records and return 9.
  int n = std::min<int>(capacity, static_cast<int>(p.interfaces.size()));
  std::copy_n(p.interfaces.begin(), n, records);
  return p.reportedCount >= 0 ? p.reportedCount : n;
}

extern "C" int melvar_default_index(int family) {
  melvar::testing::fake_platform::record("default_index " + std::to_string(family));
  return family == 2 ? platform().defaultIndex4 : family == 30 ? platform().defaultIndex6 : 0;
}

extern "C" int melvar_socket_counters(unsigned long long* received, unsigned long long* sent,
                                      unsigned long long* age) {
  melvar::testing::fake_platform::record("socket_counters");
  melvar::testing::fake_platform::Platform& p = platform();
  // On a non-zero result the three outputs stay untouched.
  if (p.socketResult != 0) return p.socketResult;
  *received = p.socketReceived;
  *sent = p.socketSent;
  *age = p.socketAge;
  return 0;
}

extern "C" void melvar_socket_stop(void) {
  melvar::testing::fake_platform::record("socket_stop");
  if (platform().onSocketStop) platform().onSocketStop();
}

extern "C" void melvar_display(const char* title, const char* details, const char* problem) {
  melvar::testing::fake_platform::record("display");
  platform().shown.push_back({title, details, problem});
}

extern "C" void melvar_graph(double down, double up, int valid) {
  melvar::testing::fake_platform::record("graph");
  platform().graph.push_back({down, up, valid});
}

extern "C" const char* melvar_status_title(void) {
  melvar::testing::fake_platform::record("status_title");
  // Points into the script, so it holds only until statusTitle changes or reset() runs.
  return platform().nullStatusTitle ? nullptr : platform().statusTitle.c_str();
}

extern "C" double melvar_status_width(void) {
  melvar::testing::fake_platform::record("status_width");
  return platform().statusWidth;
}

extern "C" int melvar_login_status(void) {
  melvar::testing::fake_platform::record("login_status");
  return platform().loginStatus;
}

extern "C" void melvar_run(void) {
  melvar::testing::fake_platform::record("run");
  if (platform().run) platform().run();
}

extern "C" void melvar_request_quit(void) {
  {
    // Not added to calls, which has no lock, because a request may come from any thread.
    std::lock_guard lock(melvar::testing::fake_platform::quitMutex);
    ++melvar::testing::fake_platform::quitCount;
  }
  melvar::testing::fake_platform::quitChanged.notify_all();
}
