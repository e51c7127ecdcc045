// Scripts the recording fake platform from the environment, so that a test can run the entry
// point as a real process. Linked only into the test executable vostrel_fakeplatform.
//
//   MELVAR_FAKE_INTERFACES   "name:index:received:sent,..."   the kernel's interface list
//   MELVAR_FAKE_DEFAULT4/6   default-route interface index per family (0: none)
//   MELVAR_FAKE_COUNTERS_FAIL  n: melvar_counters returns -n
//   MELVAR_FAKE_SOCKETS      "received:sent"; MELVAR_FAKE_SOCKETS_FAIL=1 makes them unavailable
//   MELVAR_FAKE_LOGIN_STATUS the code melvar_login_status returns
//   MELVAR_FAKE_LOG          file that receives one line per platform call
//   MELVAR_FAKE_NO_SLEEP=1   pauses of the core are logged as "sleep" instead of taken
//   MELVAR_FAKE_TICKS=n      melvar_run makes a reset tick and n-1 more, writes "ready" to the
//                            descriptor MELVAR_FAKE_READY_FD, waits for a quit request, then
//                            makes the final reset tick and save and ends the process.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/boundary.h"
#include "core/clock.h"
#include "tests/support/fake_platform.h"

namespace {

const char* env(const char* name) {
  return std::getenv(name);
}

int envInt(const char* name, int fallback) {
  const char* value = env(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

void runScript(int ticks) {
  melvar_set_mode(envInt("MELVAR_FAKE_SPEED", 0));
  melvar_tick(1);
  for (int i = 1; i < ticks; ++i) melvar_tick(0);
  int ready = envInt("MELVAR_FAKE_READY_FD", -1);
  if (ready >= 0) {
    ssize_t ignored = write(ready, "ready\n", 6);
    (void)ignored;
    close(ready);
  }
  if (!melvar::testing::fake_platform::waitForQuitRequests(1, std::chrono::seconds(60))) {
    melvar::testing::fake_platform::note("no quit request");
    return;
  }
  // As the application does at terminate: a last reset tick, a save, and the end.
  melvar_tick(1);
  melvar_save();
  std::fflush(nullptr);
  _exit(0);
}

struct EnvironmentScript {
  EnvironmentScript() {
    melvar::testing::fake_platform::Platform& p = melvar::testing::fake_platform::platform();
    if (const char* log = env("MELVAR_FAKE_LOG")) p.logPath = log;
    if (const char* list = env("MELVAR_FAKE_INTERFACES")) {
      std::stringstream entries(list);
      std::string entry;
      while (std::getline(entries, entry, ',')) {
        char name[32] = {};
        unsigned index = 0;
        unsigned long long received = 0, sent = 0;
        if (std::sscanf(entry.c_str(), "%31[^:]:%u:%llu:%llu", name, &index, &received, &sent) == 4)
          melvar::testing::fake_platform::addInterface(name, index, received, sent);
      }
    }
    p.defaultIndex4 = envInt("MELVAR_FAKE_DEFAULT4", 0);
    p.defaultIndex6 = envInt("MELVAR_FAKE_DEFAULT6", 0);
    p.countersError = -envInt("MELVAR_FAKE_COUNTERS_FAIL", 0);
    p.socketResult = envInt("MELVAR_FAKE_SOCKETS_FAIL", 0) != 0 ? -1 : 0;
    if (const char* sockets = env("MELVAR_FAKE_SOCKETS")) {
      std::sscanf(sockets, "%llu:%llu", &p.socketReceived, &p.socketSent);
    }
    p.loginStatus = envInt("MELVAR_FAKE_LOGIN_STATUS", 0);
    if (envInt("MELVAR_FAKE_NO_SLEEP", 0) != 0) {
      melvar::core::setSleeper([](int) { melvar::testing::fake_platform::note("sleep"); });
    }
    int ticks = envInt("MELVAR_FAKE_TICKS", 0);
    if (ticks > 0) p.run = [ticks] { runScript(ticks); };
  }
};

const EnvironmentScript script;

}  // namespace
