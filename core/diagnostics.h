// One JSON line per successful refresh, for checking the meter from outside.
#ifndef MELVAR_CORE_DIAGNOSTICS_H
#define MELVAR_CORE_DIAGNOSTICS_H

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/tracker.h"

namespace melvar::core {

// The open diagnostics file, or -1. Opened and closed by the entry point, written by the tick.
inline int diagnosticsFile = -1;

struct DiagnosticsRecord {
  Instant at;
  std::vector<counter> counters;
  double down = 0;
  double up = 0;
  melvar::core::usage usage;
  std::string title;
  double width = 0;
};

// The record as one line, line break included.
std::string encodeDiagnostics(const DiagnosticsRecord& record);

// Appends the line with a single write; a failure is ignored, the next tick writes its own.
void writeDiagnostics(const DiagnosticsRecord& record);

}  // namespace melvar::core

#endif  // MELVAR_CORE_DIAGNOSTICS_H
