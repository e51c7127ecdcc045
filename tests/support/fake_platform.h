// A recording stand-in for the platform layer's eleven functions, so that the core can be
// driven and observed without a kernel or a user interface.
#ifndef MELVAR_TESTS_SUPPORT_FAKE_PLATFORM_H
#define MELVAR_TESTS_SUPPORT_FAKE_PLATFORM_H

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/boundary.h"

namespace melvar::testing::fake_platform {

struct Shown {
  std::string title;
  std::string details;
  std::string problem;
};

struct GraphSample {
  double down;
  double up;
  int valid;
};

struct Platform {
  // Script.
  std::vector<melvar_counter> interfaces;
  int countersError = 0;     // when non-zero, melvar_counters returns it
  int countersFailures = 0;  // the next this many melvar_counters calls return -5 first
  int reportedCount = -1;    // when >= 0, melvar_counters claims this many records
  int defaultIndex4 = 0;
  int defaultIndex6 = 0;
  int socketResult = 0;
  unsigned long long socketReceived = 0;
  unsigned long long socketSent = 0;
  unsigned long long socketAge = 0;  // how old the totals are, in nanoseconds
  std::string statusTitle = "title";
  bool nullStatusTitle = false;
  double statusWidth = 42.5;
  int loginStatus = 0;
  std::function<void()> run;
  std::function<void()> onSocketStop;
  std::string logPath;  // when set, every call is also appended to this file as one line

  // Record (main thread only; quit requests are counted separately).
  std::vector<std::string> calls;
  std::vector<Shown> shown;
  std::vector<GraphSample> graph;
};

Platform& platform();
// Back to an empty script and record.
void reset();

// Records something that is not a platform call (such as a pause) among the calls.
void note(const std::string& event);

// Adds an interface to the script.
void addInterface(const std::string& name, unsigned int index, unsigned long long received,
                  unsigned long long sent);

// Quit requests may come from any thread.
int quitRequests();
bool waitForQuitRequests(int count, std::chrono::milliseconds timeout);

}  // namespace melvar::testing::fake_platform

#endif  // MELVAR_TESTS_SUPPORT_FAKE_PLATFORM_H
