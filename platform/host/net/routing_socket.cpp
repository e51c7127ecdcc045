/*
 * Hands callers the routing socket in use: an installed replacement, else one shared
 * LinuxRoutingSocket.
 */
#include "platform/host/net/routing_socket.h"

#include <atomic>

#include "platform/host/net/linux_routing_socket.h"

namespace host {
namespace {
std::atomic<RoutingSocket*> replacement{nullptr};
}  // namespace

RoutingSocket& routingSocket() {
  if (RoutingSocket* socket = replacement.load()) return *socket;
  // Built on the first call that finds no replacement, then shared by later ones.
  static LinuxRoutingSocket kernel;
  return kernel;
}

void setRoutingSocket(RoutingSocket* socket) {
  replacement.store(socket);
}

}  // namespace host
