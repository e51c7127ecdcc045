// Which presenter a session runs with, and the bridge to the desktop module.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_FRONT_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_FRONT_H

#include <optional>
#include <string_view>

namespace melvar::host::linux_host {

enum class FrontChoice { Headless, Sni, XEmbed, Auto };

// VOSTREL_FRONT ("sni", "xembed", "headless") forces one; otherwise a desktop is looked for
// when the environment names a display or a session bus, and headless is chosen without one.
// `front` is the variable's value (none: unset).
FrontChoice chooseFront(std::optional<std::string_view> front, bool haveDisplay,
                        bool haveSessionBus);

}  // namespace melvar::host::linux_host

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_FRONT_H
