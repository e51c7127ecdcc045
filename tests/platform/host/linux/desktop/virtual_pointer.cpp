/*
 * Feeds a Wayland compositor synthetic key presses, pointer motion and clicks, through
 * libwayland's generic proxy calls and hand-written request tables. Each device has its own
 * connection: connect() finds the manager among the registry's globals and creates the device from
 * it, and the later calls send requests on that device. Every sending step ends in a roundtrip, so
 * true means the compositor has processed the requests and the connection still holds. connect()
 * has to succeed first; the destructors also release what a partial connect() left behind.
 */
#include "tests/platform/host/linux/desktop/virtual_pointer.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace melvar::desktop_test {
namespace {

// The two interfaces of the protocol, as its description gives their requests (no events):
// wayland-scanner would write the same tables from that description, which Debian does not ship.
extern const wl_interface kPointerInterface;

// One entry per argument, null for those that are not objects. The five nulls cover the longest
// plain signature, "uuuuu"; create_virtual_pointer starts at entry 5, giving its seat and its new
// object their interfaces.
const wl_interface* kTypes[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, &wl_seat_interface, &kPointerInterface};

const wl_message kManagerRequests[] = {
    {"create_virtual_pointer", "?on", kTypes + 5},
    {"destroy", "", kTypes},
};
const wl_interface kManagerInterface = {
    "zwlr_virtual_pointer_manager_v1", 1, 2, kManagerRequests, 0, nullptr};

// The values are opcodes, that is, indexes into kPointerRequests: kFrame is 4, the fifth entry
// there. Both lists must keep the same order, and the interface's request count of 9 must match.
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
  // The steady clock does not jump when the system time is set. The cast keeps the low 32 bits, so
  // the value wraps after about 49.7 days.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Runs inside connect()'s first roundtrip, once per announced global. The data is the address of
// manager_, which stays null when the compositor does not offer the protocol.
void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t) {
  if (std::strcmp(interface, kManagerInterface.name) != 0) return;
  *static_cast<wl_proxy**>(data) =
      static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kManagerInterface, 1));
}
// libwayland aborts on an event whose listener entry is null, so the removal event needs a
// function even though nothing is done with it.
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {global, globalRemove};

// The keyboard's protocol, as for the pointer's.
extern const wl_interface kKeyboardInterface;

const wl_interface* kKeyboardTypes[] = {
    nullptr, nullptr, nullptr, nullptr, &wl_seat_interface, &kKeyboardInterface};

const wl_message kKeyboardManagerRequests[] = {
    {"create_virtual_keyboard", "on", kKeyboardTypes + 4},
};
const wl_interface kKeyboardManagerInterface = {"zwp_virtual_keyboard_manager_v1", 1, 1,
                                                kKeyboardManagerRequests,          0, nullptr};

enum KeyboardRequest { kSetKeymap, kKey, kModifiers, kKeyboardDestroy };
const wl_message kKeyboardRequests[] = {
    {"keymap", "uhu", kKeyboardTypes},
    {"key", "uuu", kKeyboardTypes},
    {"modifiers", "uuuu", kKeyboardTypes},
    {"destroy", "", kKeyboardTypes},
};
const wl_interface kKeyboardInterface = {"zwp_virtual_keyboard_v1", 1, 4,
                                         kKeyboardRequests,         0, nullptr};

struct KeyboardGlobals {
  wl_proxy* manager = nullptr;
  wl_proxy* seat = nullptr;
};

// Manager and seat may be announced in either order, so both are collected here and checked after
// the roundtrip. With several seats the first one announced is kept.
void keyboardGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                    std::uint32_t) {
  auto* globals = static_cast<KeyboardGlobals*>(data);
  if (std::strcmp(interface, kKeyboardManagerInterface.name) == 0) {
    globals->manager =
        static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kKeyboardManagerInterface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals->seat == nullptr) {
    globals->seat = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
}
const wl_registry_listener kKeyboardRegistryListener = {keyboardGlobal, globalRemove};

// The layout, compiled by the compositor from the system's keyboard descriptions.
constexpr const char* kUsLayout =
    "xkb_keymap {\n"
    "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
    "  xkb_types { include \"complete\" };\n"
    "  xkb_compat { include \"complete\" };\n"
    "  xkb_symbols { include \"pc+us\" };\n"
    "};\n";

}  // namespace

VirtualKeyboard::~VirtualKeyboard() {
  // The marshal call tells the compositor, the proxy call frees only the client's side. The
  // manager's table has no destroy request, so its proxy is just freed.
  if (keyboard_ != nullptr) {
    wl_proxy_marshal(keyboard_, kKeyboardDestroy);
    wl_proxy_destroy(keyboard_);
  }
  if (manager_ != nullptr) wl_proxy_destroy(manager_);
  if (seat_ != nullptr) wl_proxy_destroy(seat_);
  if (display_ != nullptr) {
    // Requests wait in a client buffer and disconnecting does not send them; without the flush the
    // destroy request could be lost. The proxies belong to the display, so it goes last.
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }
}

bool VirtualKeyboard::connect(const std::filesystem::path& socket) {
  display_ = wl_display_connect(socket.c_str());
  if (display_ == nullptr) return false;
  KeyboardGlobals globals;
  wl_registry* registry = wl_display_get_registry(display_);
  wl_registry_add_listener(registry, &kKeyboardRegistryListener, &globals);
  const bool listed = wl_display_roundtrip(display_) >= 0;
  wl_registry_destroy(registry);
  // Stored before the check, so that the destructor frees whichever of the two was found when the
  // other is absent.
  manager_ = globals.manager, seat_ = globals.seat;
  if (!listed || manager_ == nullptr || seat_ == nullptr) return false;
  // Opcode 0 is create_virtual_keyboard. The null stands in for the new object's id, which
  // libwayland fills in.
  keyboard_ = wl_proxy_marshal_constructor(manager_, 0, &kKeyboardInterface, seat_, nullptr);
  if (keyboard_ == nullptr) return false;
  // The layout goes as a file of its own, with its closing NUL.
  const int fd = memfd_create("keymap", MFD_CLOEXEC);
  if (fd < 0) return false;
  const std::string keymap(kUsLayout);
  const bool written =
      write(fd, keymap.c_str(), keymap.size() + 1) == static_cast<ssize_t>(keymap.size() + 1);
  if (written) {
    wl_proxy_marshal(keyboard_, kSetKeymap, std::uint32_t{WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1}, fd,
                     static_cast<std::uint32_t>(keymap.size() + 1));
  }
  const bool sent = written && wl_display_roundtrip(display_) >= 0;
  // libwayland duplicates the descriptor when the request is marshalled, so this copy is closed
  // whether or not the keymap was sent.
  close(fd);
  return sent;
}

bool VirtualKeyboard::press(unsigned key) {
  if (keyboard_ == nullptr) return false;
  wl_proxy_marshal(keyboard_, kKey, now(), std::uint32_t{key},
                   std::uint32_t{WL_KEYBOARD_KEY_STATE_PRESSED});
  // The press is processed before the release is sent, and a lost connection shows here as false.
  if (wl_display_roundtrip(display_) < 0) return false;
  wl_proxy_marshal(keyboard_, kKey, now(), std::uint32_t{key},
                   std::uint32_t{WL_KEYBOARD_KEY_STATE_RELEASED});
  return wl_display_roundtrip(display_) >= 0;
}

VirtualPointer::~VirtualPointer() {
  if (pointer_ != nullptr) {
    wl_proxy_marshal(pointer_, kDestroy);
    wl_proxy_destroy(pointer_);
  }
  if (manager_ != nullptr) {
    // Opcode 1 is "destroy" in kManagerRequests.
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

// Ends a group of pointer events, which clients handle together. It does not check pointer_; its
// callers do.
bool VirtualPointer::frame() {
  wl_proxy_marshal(pointer_, kFrame);
  return wl_display_roundtrip(display_) >= 0;
}

// The position is sent as a fraction of the size given to connect(): x 640 of width 1280 is the
// middle. Negative values are refused because the unsigned cast would turn -1 into 4294967295.
bool VirtualPointer::moveTo(int x, int y) {
  if (pointer_ == nullptr || x < 0 || y < 0) return false;
  wl_proxy_marshal(pointer_, kMotionAbsolute, now(), static_cast<std::uint32_t>(x),
                   static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(width_),
                   static_cast<std::uint32_t>(height_));
  return frame();
}

bool VirtualPointer::click(int button) {
  if (pointer_ == nullptr) return false;
  // 3 is right and 2 is middle; every other number, 1 included, clicks left.
  const std::uint32_t code = button == 3 ? BTN_RIGHT : button == 2 ? BTN_MIDDLE : BTN_LEFT;
  wl_proxy_marshal(pointer_, kButton, now(), code, std::uint32_t{WL_POINTER_BUTTON_STATE_PRESSED});
  // Press and release go in separate frames, so that they arrive as two distinct changes at the
  // pointer's current position.
  if (!frame()) return false;
  wl_proxy_marshal(pointer_, kButton, now(), code, std::uint32_t{WL_POINTER_BUTTON_STATE_RELEASED});
  return frame();
}

}  // namespace melvar::desktop_test
