// Apart from the statistics themselves, so that the menu-bar code can give the hint without
// bringing the boundary functions of socket statistics along.
#include <atomic>

#include "platform/sockets/socket_stats.h"

namespace melvar::platform {
namespace {

std::atomic<SocketStop> stopMayFollow{SocketStop::Ends};

}  // namespace

void setSocketStopMayFollow(SocketStop next) {
  stopMayFollow.store(next, std::memory_order_relaxed);
}

SocketStop socketStopMayFollow() {
  return stopMayFollow.load(std::memory_order_relaxed);
}

}  // namespace melvar::platform
