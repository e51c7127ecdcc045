// Which presenter a session runs with (VOSTREL_FRONT, or what the session offers), and the
// switch between the desktop's two presenters.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_PRESENTER_SWITCH_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_PRESENTER_SWITCH_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/linux/desktop/status_model.h"

namespace melvar::host {

enum class FrontChoice { Headless, Sni, XEmbed, Auto };

// VOSTREL_FRONT ("sni", "xembed", "headless") forces one; otherwise a desktop is looked for
// when the environment names a display or a session bus, and headless is chosen without one.
// `front` is the variable's value (none: unset).
FrontChoice chooseFront(std::optional<std::string_view> front, bool haveDisplay,
                        bool haveSessionBus);

}  // namespace melvar::host

namespace melvar::host::desktop {

// The desktop's presenters for a session: it follows what the session offers (a
// StatusNotifierWatcher on the bus, an XEmbed tray on the display) and shows the model through
// the best of them, switching when a panel comes, goes or restarts.
class PresenterSwitch {
 public:
  virtual ~PresenterSwitch() = default;
  // "sni" or "xembed" while shown; "none" while waiting for a panel (or the bus) to appear.
  virtual std::string_view name() const = 0;
  virtual void present(const StatusModel& model) = 0;
  virtual void showAlert(const std::string& message, const std::string& informative) = 0;
  // The process is about to end: hand over what is still queued (replies on the bus).
  virtual void finish() = 0;
};

// The switch for `want`, null when it cannot start; the presenters dispatch on GLib's default
// main context, which the meter runs. `calls` outlives them.
std::unique_ptr<PresenterSwitch> startPresenterSwitch(FrontChoice want, ModelCalls& calls);

}  // namespace melvar::host::desktop

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_PRESENTER_SWITCH_H
