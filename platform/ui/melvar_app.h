// The application delegate: builds the status item, its menu and the graph at launch, keeps the
// refresh timer in step with the settings and with sleep and wake, and takes the last reading
// at quit.
#ifndef MELVAR_PLATFORM_UI_MELVAR_APP_H
#define MELVAR_PLATFORM_UI_MELVAR_APP_H

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/host/app/application.h"
#include "platform/host/app/menu.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/app/status_bar.h"
#include "platform/ui/graph/traffic_graph.h"

namespace melvar::platform {

inline constexpr double kGraphWidth = 330;
inline constexpr double kGraphHeight = 260;

// A reading held back until the flows' counts move on.
struct HeldReading;

class MelvarApp : public host::Responder,
                  public host::ApplicationDelegate,
                  public host::MenuDelegate {
 public:
  // `graphUptime` is the graph's clock; empty for the system uptime.
  explicit MelvarApp(std::function<double()> graphUptime = {});
  ~MelvarApp() override;
  MelvarApp(const MelvarApp&) = delete;
  MelvarApp& operator=(const MelvarApp&) = delete;

  // Launch, menu and quit.
  void applicationDidFinishLaunching(host::Application& application) override;
  host::TerminateReply applicationShouldTerminate(host::Application& application) override;
  void applicationWillTerminate(host::Application& application) override;
  void menuWillOpen(host::Menu& menu) override;

  // Refresh scheduling and power events.
  void schedule();
  void tick(host::Object* sender);
  void changeInterval(host::MenuItem* sender);
  void changeMode(host::MenuItem* sender);
  void powerChanged(host::Object* notification);
  void sleep(host::Object* notification);
  void wake(host::Object* notification);
  void screenSleep(host::Object* notification);
  void screenWake(host::Object* notification);

  // Launch at login.
  void updateLoginStatus();
  void toggleLogin(host::Object* sender);

  bool perform(std::string_view selector, host::Object* sender) override;
  bool respondsTo(std::string_view selector) const override;

  const std::shared_ptr<host::StatusItem>& status() const { return status_; }
  const std::shared_ptr<TrafficGraph>& graph() const { return graph_; }
  const std::shared_ptr<host::Timer>& timer() const { return timer_; }
  const std::shared_ptr<host::MenuItem>& details() const { return details_; }
  const std::shared_ptr<host::MenuItem>& problem() const { return problem_; }
  const std::shared_ptr<host::MenuItem>& loginItem() const { return loginItem_; }
  const std::vector<std::shared_ptr<host::MenuItem>>& intervalItems() const {
    return intervalItems_;
  }
  bool systemSleeping() const { return systemSleeping_; }
  void setSystemSleeping(bool value) { systemSleeping_ = value; }
  bool displaySleeping() const { return displaySleeping_; }
  void setDisplaySleeping(bool value) { displaySleeping_ = value; }

 private:
  void migrateSettings();
  void makeStatusItem();
  std::shared_ptr<host::Menu> makeMenu();
  void addModeItem(host::Menu& menu);
  void addGraphItem(host::Menu& menu);
  void observe();
  // schedule(), keeping the refresh's phase when `keepPhase` (a power change).
  void reschedule(bool keepPhase);
  // melvar_save before a sleep; for the displays' sleep at most once a second (see there).
  void saveForSleep(bool displaysOnly);
  // melvar_tick(0) now, or once the flows' counts have moved on (a moment later, at most
  // kFreshLimit): never a reading that can only repeat the last one. One reading serves every
  // request made while it is held back.
  void readWhenFresh();
  // melvar_tick(1) before a stop: now (true), or once the flows' counts hold every byte up to
  // the stop (a moment later, at most kStopLimit), followed by `after`.
  bool readBeforeStop(std::function<void()> after);
  bool hold(bool beforeStop, double limit, std::function<void()> after);
  void takeHeldReading(const std::shared_ptr<HeldReading>& held);
  // A stop or a pause takes its own reading: the one held back is not taken after it.
  void dropHeldReading();

  std::function<double()> graphUptime_;
  std::shared_ptr<host::StatusItem> status_;
  std::shared_ptr<TrafficGraph> graph_;
  std::shared_ptr<host::Timer> timer_;
  std::shared_ptr<host::MenuItem> details_;
  std::shared_ptr<host::MenuItem> problem_;
  std::shared_ptr<host::MenuItem> loginItem_;
  std::vector<std::shared_ptr<host::MenuItem>> intervalItems_;
  bool systemSleeping_ = false;
  bool displaySleeping_ = false;
  std::optional<double> lastSleepSave_;     // on the main run loop's clock
  std::shared_ptr<host::Timer> sleepSave_;  // a display-sleep save put off to the end of its second
  std::shared_ptr<HeldReading> heldReading_;
  bool quitting_ = false;  // the quit's reading is held back; the exit follows it
};

// How long a reading is held back for counts that moved, at most (a service that never answers).
inline constexpr double kFreshLimit = 1.0;
// The same for the reading before a stop (quit, display sleep).
inline constexpr double kStopLimit = 5.0;

// The one delegate of the process, from melvar_run on.
extern std::unique_ptr<MelvarApp> appDelegate;

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_UI_MELVAR_APP_H
