// One refresh: read the counters, turn them into speeds and tallies, save when due, and hand
// the title, the details and the graph sample to the platform.
#include "core/tick.h"

#include <limits>
#include <string>
#include <vector>

#include "core/boundary.h"
#include "core/diagnostics.h"
#include "core/format.h"
#include "core/main.h"
#include "core/usage_store.h"

namespace melvar::core {
namespace {

constexpr std::int64_t kSaveEveryNanos = 60'000'000'000;

}  // namespace

void tick(bool reset) {
  Instant at = now();
  std::int64_t countedAt = at.monoNanos;
  Expected<std::vector<counter>> list = counters(&countedAt);
  if (!list) {
    melvar_graph(0, 0, 0);
    // No comparison across the failure: its time must not show up as traffic later.
    theTracker.previous.clear();
    display("↕ —", "Счётчики временно недоступны", list.error().text);
    return;
  }
  bool hadPrevious = !theTracker.previous.empty();
  speeds speed = theTracker.sample(at, list.value(), reset, countedAt);
  melvar_graph(speed.down, speed.up, hadPrevious && !reset ? 1 : 0);

  std::int64_t sinceSave =
      lastSaveTime ? elapsedNanos(*lastSaveTime, at) : std::numeric_limits<std::int64_t>::max();
  if (sinceSave >= kSaveEveryNanos) save(at);

  const usage& tallies = theTracker.usage;
  std::string title = speedMode
                          ? "↓ " + compactRate(speed.down) + "\n↑ " + compactRate(speed.up)
                          : "↓ " + amount(tallies.DayReceived) + "\n↑ " + amount(tallies.DaySent);
  std::string details = "Скорость: ↓ " + rate(speed.down) + "  ↑ " + rate(speed.up) +
                        "\nСегодня: ↓ " + amount(tallies.DayReceived) + "  ↑ " +
                        amount(tallies.DaySent) + "\nВсего: ↓ " + amount(tallies.TotalReceived) +
                        "  ↑ " + amount(tallies.TotalSent) + "\nЗа сеанс: ↓ " +
                        amount(theTracker.runReceived) + "  ↑ " + amount(theTracker.runSent) +
                        "\nИнтерфейсы: " + interfaceNames(list.value());
  display(title, details, problemText);

  if (diagnosticsFile < 0) return;
  DiagnosticsRecord record{at, list.value(), speed.down, speed.up, theTracker.usage, "", 0};
  const char* shown = melvar_status_title();
  record.title = shown != nullptr ? shown : "";
  record.width = melvar_status_width();
  writeDiagnostics(record);
}

}  // namespace melvar::core

// Nothing may be thrown across the boundary; a refresh that cannot even allocate is skipped.
extern "C" void melvar_tick(int reset) {
  try {
    melvar::core::tick(reset != 0);
  } catch (...) {
  }
}
