// An observer that writes down each notification it hears as "selector name", in order.
#ifndef MELVAR_TESTS_SUPPORT_NOTIFICATION_RECORDER_H
#define MELVAR_TESTS_SUPPORT_NOTIFICATION_RECORDER_H

#include <string>
#include <string_view>
#include <vector>

#include "platform/host/app/notification_center.h"

namespace melvar::testing {

struct NotificationRecorder : host::Responder {
  std::vector<std::string> heard;
  bool perform(std::string_view selector, host::Object* sender) override {
    auto* n = dynamic_cast<host::Notification*>(sender);
    heard.push_back(std::string(selector) + " " + (n != nullptr ? n->name() : "?"));
    return true;
  }
};

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_NOTIFICATION_RECORDER_H
