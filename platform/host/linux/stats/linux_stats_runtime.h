// The statistics service on Linux: the kernel's sock_diag stands in for the framework.
#ifndef MELVAR_PLATFORM_HOST_LINUX_STATS_LINUX_STATS_RUNTIME_H
#define MELVAR_PLATFORM_HOST_LINUX_STATS_LINUX_STATS_RUNTIME_H

#include "platform/host/stats/stats_service.h"

namespace melvar::host {

// The process's one runtime; its manager class exists while the kernel has sock_diag.
StatsRuntime& linuxStatsRuntime();

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_STATS_LINUX_STATS_RUNTIME_H
