// A pointer of the test's own in a wlroots compositor, made with the compositor's
// virtual-pointer protocol (zwlr_virtual_pointer_manager_v1). sway's headless backend has no input
// device: its seat offers clients no pointer, so nothing (sway's own `seat … cursor` commands
// neither) can click a bar or a menu. This one gives the seat a pointer, for as long as it lives,
// and moves and clicks it.
#ifndef MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_VIRTUAL_POINTER_H
#define MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_VIRTUAL_POINTER_H

#include <filesystem>

struct wl_display;
struct wl_proxy;

namespace melvar::desktop_test {

class VirtualPointer {
 public:
  VirtualPointer() = default;
  VirtualPointer(const VirtualPointer&) = delete;
  VirtualPointer& operator=(const VirtualPointer&) = delete;
  ~VirtualPointer();

  // On the compositor listening at `socket`, whose outputs together are `width` by `height`
  // pixels (absolute positions are given as parts of that).
  bool connect(const std::filesystem::path& socket, int width, int height);
  bool connected() const { return pointer_ != nullptr; }
  // Each returns once the compositor has taken it in.
  bool moveTo(int x, int y);
  // `button` as X numbers them: 1 the left, 3 the right.
  bool click(int button);

 private:
  bool frame();

  wl_display* display_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* pointer_ = nullptr;
  int width_ = 0, height_ = 0;
};

// A keyboard of the test's own in the same compositor (zwp_virtual_keyboard_manager_v1), with
// the US layout. A seat with no keyboard gives its clients none: no keyboard focus comes or goes
// there, so this one stays for as long as it lives, as a person's keyboard does.
class VirtualKeyboard {
 public:
  VirtualKeyboard() = default;
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;
  ~VirtualKeyboard();

  bool connect(const std::filesystem::path& socket);
  // Presses and lets go the key of evdev's number `key` (KEY_ESC), once the compositor has it.
  bool press(unsigned key);

 private:
  wl_display* display_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* seat_ = nullptr;
  wl_proxy* keyboard_ = nullptr;
};

}  // namespace melvar::desktop_test

#endif  // MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_VIRTUAL_POINTER_H
