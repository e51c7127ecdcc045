// Modal alerts. The application writes no log, so an alert lives in the model only: running it
// records its two texts where a user interface (or a test) can show them.
#ifndef MELVAR_PLATFORM_HOST_APP_ALERT_H
#define MELVAR_PLATFORM_HOST_APP_ALERT_H

#include <string>
#include <vector>

namespace melvar::host {

class Alert {
 public:
  struct Shown {
    std::string message;
    std::string informative;
  };
  static constexpr int kFirstButtonReturn = 1000;

  void setMessageText(std::string text) { message_ = std::move(text); }
  void setInformativeText(std::string text) { informative_ = std::move(text); }
  const std::string& messageText() const { return message_; }
  const std::string& informativeText() const { return informative_; }
  // Records the alert and answers as if its only button was pressed.
  int runModal();

  // Main thread only, like every alert.
  static const std::vector<Shown>& shownAlerts();
  static void clearShownAlerts();

 private:
  std::string message_;
  std::string informative_;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_APP_ALERT_H
