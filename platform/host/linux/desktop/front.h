// Which presenter a session runs with, and the bridge to the desktop module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host::linux_host {

enum class FrontChoice { Headless, Sni, XEmbed, Auto };

// VOSTREL_FRONT ("sni", "xembed", "headless") forces one; otherwise a desktop is looked for
// when the environment names a display or a session bus, and headless is chosen without one.
// `front` is the variable's value (none: unset).
FrontChoice chooseFront(std::optional<std::string_view> front, bool haveDisplay,
                        bool haveSessionBus);

// Where the desktop module is: beside the executable.
std::string desktopModulePath();

}  // namespace host::linux_host
