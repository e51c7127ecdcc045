#include "platform/host/linux/app/low_power_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>

namespace melvar::host {

bool platformProfileIsLowPower(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char text[64];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return false;
  // The file holds one word and a line end.
  std::string_view word(text, static_cast<std::size_t>(n));
  word.remove_prefix(std::min(word.find_first_not_of(" \t\n"), word.size()));
  word = word.substr(0, word.find_first_of(" \t\n"));
  return word == "low-power";
}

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

}  // namespace melvar::host
