#include "core/clock.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/port.h"

namespace melvar::core {
namespace {

std::function<Instant()>& installedClock() {
  static std::function<Instant()> clock;
  return clock;
}

std::function<void(int)>& installedSleeper() {
  static std::function<void(int)> sleeper;
  return sleeper;
}

Instant systemNow() {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  Instant at;
  at.wallSeconds = wall.tv_sec;
  at.wallNanos = static_cast<std::int32_t>(wall.tv_nsec);
  at.monoNanos = port::uptimeNanos();
  return at;
}

bool localTime(const Instant& at, tm& out) {
  tzset();
  time_t seconds = static_cast<time_t>(at.wallSeconds);
  return localtime_r(&seconds, &out) != nullptr;
}

}  // namespace

Instant now() {
  auto& clock = installedClock();
  return clock ? clock() : systemNow();
}

void setClock(std::function<Instant()> clock) {
  installedClock() = std::move(clock);
}

void sleepSeconds(int seconds) {
  auto& sleeper = installedSleeper();
  if (sleeper) {
    sleeper(seconds);
    return;
  }
  timespec pause{seconds, 0};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

void setSleeper(std::function<void(int)> sleeper) {
  installedSleeper() = std::move(sleeper);
}

std::int64_t elapsedNanos(const Instant& from, const Instant& to) {
  return to.monoNanos - from.monoNanos;
}

double nanosToSeconds(std::int64_t nanos) {
  std::int64_t whole = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

std::string dayKey(const Instant& at) {
  tm local{};
  if (!localTime(at, local)) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return text;
}

std::string rfc3339(const Instant& at) {
  tm local{};
  if (!localTime(at, local)) return "";
  char text[80];
  int length =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string result(text, static_cast<std::size_t>(length));
  if (at.wallNanos != 0) {
    std::snprintf(text, sizeof text, ".%09d", static_cast<int>(at.wallNanos));
    std::string fraction(text);
    while (fraction.back() == '0') fraction.pop_back();
    result += fraction;
  }
  // Only an offset of exactly zero is "Z"; a zone a few seconds off UTC still reads +00:00.
  long offsetMinutes = local.tm_gmtoff / 60;
  if (local.tm_gmtoff == 0) {
    result += 'Z';
  } else {
    char sign = offsetMinutes < 0 ? '-' : '+';
    long magnitude = std::labs(offsetMinutes);
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, magnitude / 60, magnitude % 60);
    result += text;
  }
  return result;
}

}  // namespace melvar::core
