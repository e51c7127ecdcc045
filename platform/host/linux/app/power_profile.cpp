#include "platform/host/linux/app/power_profile.h"

#include <atomic>
#include <fstream>

namespace melvar::host {

bool platformProfileIsLowPower(const std::string& path) {
  std::ifstream file(path);
  std::string word;
  if (!file || !(file >> word)) return false;
  return word == "low-power";
}

namespace linux_host {
namespace {

// -1: no word; 0: off; 1: on.
std::atomic<int> reported{-1};

}  // namespace

std::optional<bool> reportedLowPower() {
  const int value = reported.load(std::memory_order_acquire);
  if (value < 0) return std::nullopt;
  return value == 1;
}

void setReportedLowPower(std::optional<bool> lowPower) {
  reported.store(lowPower ? (*lowPower ? 1 : 0) : -1, std::memory_order_release);
}

bool lowPowerModeNow(const std::string& path) {
  // The service, where one answers, is what the desktop's power switch sets.
  if (const auto word = reportedLowPower()) return *word;
  return platformProfileIsLowPower(path);
}

}  // namespace linux_host
}  // namespace melvar::host
