/*
 * Stands in for a modal alert without blocking: running one records its texts in a single
 * process-wide state and answers at once with the first button, and the record stays until
 * dismissed, cleared or replaced.
 */
#include "platform/host/app/alert.h"

namespace melvar::host {
namespace {

struct State {
  std::optional<Alert::Shown> alert;
  std::uint64_t runs = 0;
};

State& shown() {
  static State state;
  return state;
}

}  // namespace

int Alert::runModal() {
  shown().alert = Shown{message_, informative_};
  ++shown().runs;
  return kFirstButtonReturn;
}

const std::optional<Alert::Shown>& Alert::showing() {
  return shown().alert;
}

std::uint64_t Alert::runCount() {
  return shown().runs;
}

void Alert::dismiss() {
  shown().alert.reset();
}

void Alert::clearShownAlerts() {
  shown() = {};
}

}  // namespace melvar::host
