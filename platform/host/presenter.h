// What a person sees of the application. The model (status items, their menus and views,
// alerts) is the truth that the application sets and tests read; a presenter reflects it onto a
// desktop and carries the person's actions back through the model's own calls
// (MenuItem::choose, Menu::open and close, the alert's buttons). The headless presenter shows
// nothing, so a run without a desktop behaves exactly like the model alone.
#ifndef MELVAR_PLATFORM_HOST_PRESENTER_H
#define MELVAR_PLATFORM_HOST_PRESENTER_H

#include <memory>
#include <string_view>

namespace melvar::host {

class Presenter {
 public:
  virtual ~Presenter() = default;
  // "headless", or the name of the desktop mechanism in use.
  virtual std::string_view name() const = 0;
  // Main thread, whenever the run loop has done the work of a wake-up and is about to wait:
  // shows whatever changed in the model since the last call, and nothing else.
  virtual void present() = 0;
  // The process is about to end: hands over whatever the desktop has not received yet.
  virtual void finish() {}
};

// The presenter in use; headless until startPresenter() finds a desktop.
Presenter& currentPresenter();

// Main thread, once, before the run loop first waits: chooses the presenter for this session
// (a desktop when one is reachable, else headless) and keeps it in step with the model from
// the main run loop. A desktop that appears or goes away later is followed.
void startPresenter();

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_PRESENTER_H
