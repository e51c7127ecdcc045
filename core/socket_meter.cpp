#include "core/socket_meter.h"

#include "core/boundary.h"

namespace melvar::core {

Expected<std::vector<counter>> socketCounters() {
  unsigned long long received = 0;
  unsigned long long sent = 0;
  if (melvar_socket_counters(&received, &sent) != 0) return Error{kSocketsUnavailable};
  return std::vector<counter>{counter{kSocketCounterName, 1, received, sent}};
}

void stopSockets() {
  melvar_socket_stop();
}

}  // namespace melvar::core
