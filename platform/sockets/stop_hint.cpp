// Apart from the statistics themselves, so that the menu-bar code can give the hint without
// bringing the boundary functions of socket statistics along.
#include <atomic>

#include "platform/sockets/socket_stats.h"

namespace melvar::platform {
namespace {

std::atomic<bool> stopMayFollow{true};

}  // namespace

void setSocketStopMayFollow(bool mayFollow) {
  stopMayFollow.store(mayFollow, std::memory_order_relaxed);
}

bool socketStopMayFollow() {
  return stopMayFollow.load(std::memory_order_relaxed);
}

}  // namespace melvar::platform
