// Time as the core sees it: a wall-clock reading for calendar dates and the "At" of diagnostics,
// and a monotonic reading for elapsed times, which must not include time spent asleep.
#ifndef MELVAR_CORE_CLOCK_H
#define MELVAR_CORE_CLOCK_H

#include <cstdint>
#include <functional>
#include <string>

namespace melvar::core {

struct Instant {
  std::int64_t wallSeconds = 0;  // since the Unix epoch
  std::int32_t wallNanos = 0;    // 0..999'999'999
  std::int64_t monoNanos = 0;    // the uptime clock, which stops while the system sleeps
};

// The current instant, from the system clocks or from the clock installed with setClock.
Instant now();
// Replaces the clock; an empty function restores the system clocks.
void setClock(std::function<Instant()> clock);

// Pauses the calling thread; replaceable so that retry loops can be exercised without waiting.
void sleepSeconds(int seconds);
void setSleeper(std::function<void(int)> sleeper);

// `to` - `from` on the monotonic clock, in nanoseconds.
std::int64_t elapsedNanos(const Instant& from, const Instant& to);
// Whole seconds plus the remaining nanoseconds as a fraction, like a duration's seconds.
double nanosToSeconds(std::int64_t nanos);

// The local calendar date of the instant as YYYY-MM-DD (local time zone, TZ honoured).
std::string dayKey(const Instant& at);
// RFC 3339 with the local offset ("Z" when zero) and up to nine fraction digits.
std::string rfc3339(const Instant& at);

}  // namespace melvar::core

#endif  // MELVAR_CORE_CLOCK_H
