// Turns the statistics service's per-flow counts into two running totals.
#ifndef MELVAR_PLATFORM_SOCKETS_SOCKET_COLLECTOR_H
#define MELVAR_PLATFORM_SOCKETS_SOCKET_COLLECTOR_H

#include <array>
#include <cstdint>
#include <unordered_map>

#include "platform/host/stats/stats_service.h"

namespace melvar::platform {

// Lives on the statistics queue: the service calls it there, and nothing else touches it.
class MelvarSocketCollector final : public host::StatsManagerDelegate,
                                    public host::StatsSourceDelegate {
 public:
  MelvarSocketCollector() = default;

  void statisticsManagerDidAddSource(host::StatsManager& manager,
                                     host::StatsSource& source) override;
  void statisticsManagerDidRemoveSource(host::StatsManager& manager,
                                        host::StatsSource& source) override;
  void sourceDidReceiveDescription(host::StatsSource& source) override;
  void sourceDidReceiveCounts(host::StatsSource& source) override;

  std::uint64_t received() const { return received_; }
  std::uint64_t sent() const { return sent_; }
  bool valid() const { return valid_; }
  void setValid(bool valid) { valid_ = valid; }

 private:
  // The last counts seen per flow, received first, keyed by the source's identifier.
  std::unordered_map<std::uint64_t, std::array<std::uint64_t, 2>> previous_;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
  bool valid_ = true;                   // once the service proves unusable, it stays so
  const void* checkedClass_ = nullptr;  // the last snapshot class found to have every method
};

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_SOCKETS_SOCKET_COLLECTOR_H
