// The core's calls of the user interface, made where the core runs: they reach the user interface
// of the process through the host, which loads it first where it is a module.
#include "core/boundary.h"
#include "platform/host/app/user_interface.h"

extern "C" void melvar_display(const char* title, const char* details, const char* problem) {
  melvar::host::userInterface().display(title, details, problem);
}

extern "C" void melvar_graph(double down, double up, int valid) {
  melvar::host::userInterface().graph(down, up, valid != 0);
}

extern "C" const char* melvar_status_title(void) {
  return melvar::host::userInterface().statusTitle();
}

extern "C" double melvar_status_width(void) {
  return melvar::host::userInterface().statusWidth();
}

extern "C" void melvar_run(void) {
  melvar::host::userInterface().run();
}

extern "C" void melvar_request_quit(void) {
  melvar::host::requestUserInterfaceQuit();
}
