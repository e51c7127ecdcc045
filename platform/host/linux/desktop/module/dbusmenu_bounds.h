// Limits on what a call to the menu can make the meter build. Any process of the session may
// call it, and dbusmenu answers each name of a property list, each id of a group and each
// event of a group on its own: a repeated name repeats in every row of the reply, so a call
// of well under a megabyte could ask for a reply past the bus's largest message (and the bus
// then drops the meter's connection) or leave hundreds of megabytes behind.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_MODULE_DBUSMENU_BOUNDS_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_MODULE_DBUSMENU_BOUNDS_H

#include <gio/gio.h>

#include <cstddef>

namespace melvar::host::desktop {

// More than a menu of ours ever has: properties a row can hold, rows, events a host sends in
// one group.
inline constexpr size_t kMaxPropertyNames = 64;
inline constexpr size_t kMaxGroupIds = 1024;
inline constexpr size_t kMaxGroupEvents = 64;

// What becomes of an incoming call to the menu: passed as it is, passed with its lists bounded
// (repeated property names and ids dropped, the lists cut at their limits), or refused.
struct BoundedCall {
  enum class Verdict { Pass, Replace, Refuse } verdict = Verdict::Pass;
  GDBusMessage* replacement = nullptr;  // owned by the caller, for Replace
};
BoundedCall boundMenuCall(GDBusMessage* message);

// Applies boundMenuCall to every call that reaches `bus`, before dbusmenu sees it; a refused
// call is answered with an error.
void boundMenuCalls(GDBusConnection* bus);

}  // namespace melvar::host::desktop

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_MODULE_DBUSMENU_BOUNDS_H
