// Keeps the tracker's tallies in <config>/Melvar/usage.json across restarts.
#ifndef MELVAR_CORE_USAGE_STORE_H
#define MELVAR_CORE_USAGE_STORE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "core/tracker.h"

namespace melvar::core {

// Store state, touched on the main thread only.
inline std::string usagePath;    // empty: saving is off for this run
inline std::string problemText;  // shown in the menu's problem line; empty when all is well
inline usage lastSaved;          // the record as last written (or as opened)
inline std::optional<Instant> lastSaveTime;

inline constexpr const char* kDirectoryProblem = "Каталог статистики недоступен: ";
inline constexpr const char* kReadProblem = "Ошибка чтения статистики: ";
inline constexpr const char* kSaveProblem = "Ошибка сохранения: ";

// Finds the file and loads it into theTracker.usage; a problem turns saving off for the run,
// so that a file we could not read is never overwritten.
void openStore();

// Reads `path` into `record`; a missing file is a first start, not an error.
Status load(usage& record, const std::string& path);
// Replaces `path` atomically with the encoded record.
Status save(const usage& record, const std::string& path);
// Replaces the random numbers of temporary file names; an empty function restores them.
void setTemporarySuffixSource(std::function<std::uint64_t()> source);

// The save policy: writes theTracker.usage when it changed since the last write. `at` is the
// instant of the refresh that asks, so that the next save falls due a minute after that refresh
// and not a minute after however long this write took.
void save(const Instant& at);
// The same, for callers outside a refresh: measured from now.
void save();

}  // namespace melvar::core

#endif  // MELVAR_CORE_USAGE_STORE_H
