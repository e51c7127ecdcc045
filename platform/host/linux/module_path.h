// Where the meter's modules are.
#ifndef MELVAR_PLATFORM_HOST_LINUX_MODULE_PATH_H
#define MELVAR_PLATFORM_HOST_LINUX_MODULE_PATH_H

#include <string>

namespace melvar::host::linux_host {

// The module `file` beside the executable (the build tree), else in the module folder of the
// installed layout, VOSTREL_MODULE_DIR under the executable's parent (bin/..). Found from the
// running executable, never from the environment or the working folder, so that what the meter
// loads is what was installed with it.
std::string modulePath(const char* file);

}  // namespace melvar::host::linux_host

#endif  // MELVAR_PLATFORM_HOST_LINUX_MODULE_PATH_H
