/*
 * Hands callers the interface list in use: an installed replacement, else one shared
 * LinuxInterfaceList.
 */
#include "platform/host/net/interface_list.h"

#include <atomic>

#include "platform/host/net/linux_interface_list.h"

namespace host {
namespace {
std::atomic<InterfaceList*> replacement{nullptr};
}  // namespace

InterfaceList& interfaceList() {
  if (InterfaceList* list = replacement.load()) return *list;
  static LinuxInterfaceList kernel;
  return kernel;
}

// Keeps only the pointer, so `list` must outlive its use; null restores the default.
void setInterfaceList(InterfaceList* list) {
  replacement.store(list);
}

}  // namespace host
