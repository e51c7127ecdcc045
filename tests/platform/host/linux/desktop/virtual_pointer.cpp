#include "tests/platform/host/linux/desktop/virtual_pointer.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace melvar::desktop_test {
namespace {

// The two interfaces of the protocol, as its description gives their requests (no events):
// wayland-scanner would write the same tables from that description, which Debian does not ship.
extern const wl_interface kPointerInterface;

const wl_interface* kTypes[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, &wl_seat_interface, &kPointerInterface};

const wl_message kManagerRequests[] = {
    {"create_virtual_pointer", "?on", kTypes + 5},
    {"destroy", "", kTypes},
};
const wl_interface kManagerInterface = {
    "zwlr_virtual_pointer_manager_v1", 1, 2, kManagerRequests, 0, nullptr};

enum PointerRequest {
  kMotion,
  kMotionAbsolute,
  kButton,
  kAxis,
  kFrame,
  kSource,
  kStop,
  kDiscrete,
  kDestroy
};
const wl_message kPointerRequests[] = {
    {"motion", "uff", kTypes},   {"motion_absolute", "uuuuu", kTypes},
    {"button", "uuu", kTypes},   {"axis", "uuf", kTypes},
    {"frame", "", kTypes},       {"axis_source", "u", kTypes},
    {"axis_stop", "uu", kTypes}, {"axis_discrete", "uufi", kTypes},
    {"destroy", "", kTypes},
};
const wl_interface kPointerInterface = {"zwlr_virtual_pointer_v1", 1, 9,
                                        kPointerRequests,          0, nullptr};

// Event times in milliseconds as an input device gives them: toolkits tell a double click by
// them.
std::uint32_t now() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t) {
  if (std::strcmp(interface, kManagerInterface.name) != 0) return;
  *static_cast<wl_proxy**>(data) =
      static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kManagerInterface, 1));
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {global, globalRemove};

}  // namespace

VirtualPointer::~VirtualPointer() {
  if (pointer_ != nullptr) {
    wl_proxy_marshal(pointer_, kDestroy);
    wl_proxy_destroy(pointer_);
  }
  if (manager_ != nullptr) {
    wl_proxy_marshal(manager_, 1);
    wl_proxy_destroy(manager_);
  }
  if (display_ != nullptr) {
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }
}

bool VirtualPointer::connect(const std::filesystem::path& socket, int width, int height) {
  width_ = width, height_ = height;
  display_ = wl_display_connect(socket.c_str());
  if (display_ == nullptr) return false;
  wl_registry* registry = wl_display_get_registry(display_);
  wl_registry_add_listener(registry, &kRegistryListener, &manager_);
  const bool listed = wl_display_roundtrip(display_) >= 0;
  wl_registry_destroy(registry);
  if (!listed || manager_ == nullptr) return false;
  // No seat named: the compositor's default one.
  pointer_ = wl_proxy_marshal_constructor(manager_, 0, &kPointerInterface, nullptr, nullptr);
  return pointer_ != nullptr && wl_display_roundtrip(display_) >= 0;
}

bool VirtualPointer::frame() {
  wl_proxy_marshal(pointer_, kFrame);
  return wl_display_roundtrip(display_) >= 0;
}

bool VirtualPointer::moveTo(int x, int y) {
  if (pointer_ == nullptr || x < 0 || y < 0) return false;
  wl_proxy_marshal(pointer_, kMotionAbsolute, now(), static_cast<std::uint32_t>(x),
                   static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(width_),
                   static_cast<std::uint32_t>(height_));
  return frame();
}

bool VirtualPointer::click(int button) {
  if (pointer_ == nullptr) return false;
  const std::uint32_t code = button == 3 ? BTN_RIGHT : button == 2 ? BTN_MIDDLE : BTN_LEFT;
  wl_proxy_marshal(pointer_, kButton, now(), code, std::uint32_t{WL_POINTER_BUTTON_STATE_PRESSED});
  if (!frame()) return false;
  wl_proxy_marshal(pointer_, kButton, now(), code, std::uint32_t{WL_POINTER_BUTTON_STATE_RELEASED});
  return frame();
}

}  // namespace melvar::desktop_test
