/*
 * Builds a module's path from the running executable's own location, trying its folder first.
 */
#include "platform/host/linux/module_path.h"

#include <limits.h>
#include <unistd.h>

namespace melvar::host::linux_host {

std::string modulePath(const char* file) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // Without a readable link the bare name is returned. readlink adds no terminator, hence the
  // explicit length below.
  if (n <= 0) return file;
  std::string path(self, static_cast<size_t>(n));
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  const std::string beside = folder + file;
  if (access(beside.c_str(), R_OK) == 0) return beside;
  return folder + "../" VOSTREL_MODULE_DIR "/" + file;
}

}  // namespace melvar::host::linux_host
