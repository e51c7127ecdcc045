// No system events to hear; the power state never changes, so only its baseline is taken.
#include "platform/host/app/system_events.h"

#include "platform/host/app/process_info.h"

namespace melvar::host {

void startSystemEvents(RunLoop&) {
  ProcessInfo::shared().checkPowerState();
}

}  // namespace melvar::host
