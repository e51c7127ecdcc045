// Modal alerts. The application writes no log, so an alert lives in the model only: running it
// records its two texts where a user interface (or a test) can show them.
#ifndef MELVAR_PLATFORM_HOST_APP_ALERT_H
#define MELVAR_PLATFORM_HOST_APP_ALERT_H

#include <cstdint>
#include <optional>
#include <string>

namespace melvar::host {

class Alert {
 public:
  struct Shown {
    std::string message;
    std::string informative;
    bool operator==(const Shown&) const = default;
  };
  static constexpr int kFirstButtonReturn = 1000;

  void setMessageText(std::string text) { message_ = std::move(text); }
  void setInformativeText(std::string text) { informative_ = std::move(text); }
  const std::string& messageText() const { return message_; }
  const std::string& informativeText() const { return informative_; }
  // Shows the alert and answers as if its only button was pressed. One alert at a time: one run
  // while another shows takes its place, so a burst of failures leaves one alert up, the last.
  int runModal();

  // Main thread only, like every alert.
  // The alert showing: the last one run, until the person closes it.
  static const std::optional<Shown>& showing();
  // How many alerts have been run; a presenter tells a new alert from the one it shows by it.
  static std::uint64_t runCount();
  // The person closed the alert (its button, its window).
  static void dismiss();
  // None showing, none run.
  static void clearShownAlerts();

 private:
  std::string message_;
  std::string informative_;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_ALERT_H
