// The default-route lookup: one RTM_GET for the unspecified address on a routing socket.
#ifndef MELVAR_PLATFORM_COUNTERS_DEFAULT_ROUTE_H
#define MELVAR_PLATFORM_COUNTERS_DEFAULT_ROUTE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace melvar::platform {

inline constexpr std::size_t kRouteRequestMax = 120;
inline constexpr std::size_t kRouteReplyBuffer = 8192;

// Writes the request for `family` into `out`; returns its length (108 or 120).
std::size_t buildRouteRequest(int family, pid_t pid, unsigned char (&out)[kRouteRequestMax]);

enum class ReplyVerdict { kShort, kNotOurs, kAnswer };
// Judges `length` bytes read from the socket (negative for a failed read).
ReplyVerdict judgeRouteReply(const unsigned char* data, ssize_t length, pid_t pid);
// The index an accepted answer names; 0 when it carries an error.
int answerIndex(const unsigned char* data);

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_COUNTERS_DEFAULT_ROUTE_H
