/*
 * Answers for uptime and power mode, and turns a changed mode into a notification. checkPowerState
 * compares the fresh answer with lastLowPower_; a new profile path clears that value, so the next
 * check only sets a baseline.
 */
#include "platform/host/app/process_info.h"

#include <time.h>

#include <fstream>

#include "platform/host/app/notification_center.h"
#include "platform/host/linux/app/power_profiles.h"

namespace host {

ProcessInfo& ProcessInfo::shared() {
  static ProcessInfo info;
  return info;
}

double ProcessInfo::systemUptime() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string ProcessInfo::profilePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void ProcessInfo::setPlatformProfilePath(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = std::move(path);
  lastLowPower_.reset();
}

bool ProcessInfo::isLowPowerModeEnabled() const {
  // The power-profiles service, where one answers, is what the desktop's switch sets.
  if (const auto word = linux_host::reportedLowPower()) return *word;
  std::ifstream file(profilePath());
  std::string word;
  // A missing or empty file counts as normal power. Extraction stops at whitespace, so a trailing
  // newline does not spoil the comparison.
  if (!file || !(file >> word)) return false;
  return word == "low-power";
}

void ProcessInfo::checkPowerState() {
  const bool lowPower = isLowPowerModeEnabled();
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed = lastLowPower_.has_value() && *lastLowPower_ != lowPower;
    lastLowPower_ = lowPower;
  }
  // Posted with mutex_ released: observers run on this thread and may call back into methods that
  // lock it.
  if (changed) NotificationCenter::defaultCenter().post(kPowerStateDidChangeNotification);
}

}  // namespace host
