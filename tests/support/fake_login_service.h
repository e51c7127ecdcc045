// Launch-at-login services for tests, in place of the system's login items.
#ifndef MELVAR_TESTS_SUPPORT_FAKE_LOGIN_SERVICE_H
#define MELVAR_TESTS_SUPPORT_FAKE_LOGIN_SERVICE_H

#include <deque>
#include <string>
#include <vector>

#include "platform/host/app/login_service.h"

namespace melvar::testing {

// Answers scripted statuses in turn (the last one repeats) and records every call.
class ScriptedLoginService : public melvar::host::LoginService {
 public:
  bool available() const override { return isAvailable; }
  int status() override {
    log.push_back("status");
    int s = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return s;
  }
  bool registerApp(std::string* error) override { return answer("register", error); }
  bool unregisterApp(std::string* error) override { return answer("unregister", error); }
  void openSystemSettingsLoginItems() override { log.push_back("settings"); }

  bool isAvailable = true;
  std::deque<int> statuses{0};
  bool succeeds = true;
  std::string description;
  std::vector<std::string> log;

 private:
  bool answer(const char* what, std::string* error) {
    log.push_back(what);
    if (!succeeds && error != nullptr) *error = description;
    return succeeds;
  }
};

// A registration that takes effect as told: after an attempt the status becomes
// `statusAfterAttempt`; records the calls that change something.
class FakeLoginService : public melvar::host::LoginService {
 public:
  bool available() const override { return isAvailable; }
  int status() override { return currentStatus; }
  bool registerApp(std::string* error) override {
    calls.push_back("register");
    return answer(error);
  }
  bool unregisterApp(std::string* error) override {
    calls.push_back("unregister");
    return answer(error);
  }
  void openSystemSettingsLoginItems() override { calls.push_back("settings"); }

  bool isAvailable = true;
  int currentStatus = 0;
  int statusAfterAttempt = 0;
  bool succeed = true;
  std::string failure;
  std::vector<std::string> calls;

 private:
  bool answer(std::string* error) {
    currentStatus = statusAfterAttempt;
    if (!succeed && error != nullptr) *error = failure;
    return succeed;
  }
};

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_FAKE_LOGIN_SERVICE_H
