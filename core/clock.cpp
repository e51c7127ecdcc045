#include "core/clock.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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

// How long the rules of the zone in use are trusted before the C library looks at the zone again.
// Without TZ every look is a stat of /etc/localtime, and a refresh asks for its day every few
// seconds; the rules once read answer every instant exactly, summer time included, so only a
// change of the system's zone waits for the next look, at most this long. A new TZ is seen at
// once: the C library reads a named zone only when the name changes.
constexpr std::int64_t kZoneLookSeconds = 60;

// The last conversion, for the same instant asked again (a refresh asks for its day and, with
// diagnostics, for its time stamp), and when the zone was last looked at.
struct LastLocalTime {
  std::int64_t wallSeconds = 0;
  std::int64_t zoneLookedAt = 0;
  std::string zone;
  bool zoneSet = false;
  bool valid = false;
  tm local{};
};

bool localTime(const Instant& at, tm& out) {
  static thread_local LastLocalTime last;
  const char* zone = std::getenv("TZ");
  const bool sameZone =
      last.valid && last.zoneSet == (zone != nullptr) && (zone == nullptr || last.zone == zone);
  if (sameZone && last.wallSeconds == at.wallSeconds) {
    out = last.local;
    return true;
  }
  // A clock set back counts as a long time: the zone is looked at again either way.
  const std::int64_t sinceLook = at.wallSeconds - last.zoneLookedAt;
  if (!sameZone || sinceLook < 0 || sinceLook >= kZoneLookSeconds) {
    tzset();
    last.zoneLookedAt = at.wallSeconds;
  }
  time_t seconds = static_cast<time_t>(at.wallSeconds);
  if (localtime_r(&seconds, &out) == nullptr) return false;
  last.wallSeconds = at.wallSeconds;
  last.zoneSet = zone != nullptr;
  last.zone = zone != nullptr ? zone : "";
  last.valid = true;
  last.local = out;
  return true;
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
  // Every refresh asks for its day: the digits of an ordinary date are written here, without
  // the C library's formatter, whose code is most of what the refresh would touch for them.
  const int year = local.tm_year + 1900;
  if (year >= 0 && year <= 9999 && local.tm_mon >= 0 && local.tm_mon <= 11 && local.tm_mday >= 1 &&
      local.tm_mday <= 31) {
    const int month = local.tm_mon + 1;
    const char key[] = {static_cast<char>('0' + year / 1000),
                        static_cast<char>('0' + year / 100 % 10),
                        static_cast<char>('0' + year / 10 % 10),
                        static_cast<char>('0' + year % 10),
                        '-',
                        static_cast<char>('0' + month / 10),
                        static_cast<char>('0' + month % 10),
                        '-',
                        static_cast<char>('0' + local.tm_mday / 10),
                        static_cast<char>('0' + local.tm_mday % 10)};
    return std::string(key, sizeof key);
  }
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
