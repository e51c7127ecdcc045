// Apart from the statistics themselves, so that the menu-bar code can give the hints without
// bringing the boundary functions of socket statistics along.
#include <atomic>

#include "platform/sockets/socket_stats.h"

namespace melvar::platform {
namespace {

std::atomic<SocketStop> stopMayFollow{SocketStop::Ends};
std::atomic<SocketFreshGate> freshGate{nullptr};

}  // namespace

void setSocketStopMayFollow(SocketStop next) {
  stopMayFollow.store(next, std::memory_order_relaxed);
}

SocketStop socketStopMayFollow() {
  return stopMayFollow.load(std::memory_order_relaxed);
}

void setSocketFreshGate(SocketFreshGate gate) {
  freshGate.store(gate, std::memory_order_release);
}

bool whenSocketCountsFresh(std::function<void()> ready) {
  const SocketFreshGate gate = freshGate.load(std::memory_order_acquire);
  return gate == nullptr || gate(std::move(ready));
}

}  // namespace melvar::platform
