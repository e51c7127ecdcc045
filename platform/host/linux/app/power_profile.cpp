#include "platform/host/linux/app/power_profile.h"

#include <fstream>

namespace melvar::host {

bool platformProfileIsLowPower(const std::string& path) {
  std::ifstream file(path);
  std::string word;
  if (!file || !(file >> word)) return false;
  return word == "low-power";
}

}  // namespace melvar::host
