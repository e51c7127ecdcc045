#include "platform/host/app/alert.h"

namespace melvar::host {
namespace {

std::vector<Alert::Shown>& shown() {
  static std::vector<Alert::Shown> alerts;
  return alerts;
}

}  // namespace

int Alert::runModal() {
  shown().push_back(Shown{message_, informative_});
  return kFirstButtonReturn;
}

const std::vector<Alert::Shown>& Alert::shownAlerts() {
  return shown();
}
void Alert::clearShownAlerts() {
  shown().clear();
}

}  // namespace melvar::host
