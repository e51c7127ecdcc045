// The menu-bar side of the boundary as a command-line build without a user interface would
// have it: nothing is shown and nothing runs. Linked with the real core and counter sources, it
// shows what `-sample` costs when the drawing and text libraries are not loaded at all.
#include "core/boundary.h"

extern "C" void melvar_display(const char*, const char*, const char*) {}
extern "C" void melvar_graph(double, double, int) {}
extern "C" const char* melvar_status_title(void) {
  return "";
}
extern "C" double melvar_status_width(void) {
  return 0;
}
extern "C" int melvar_login_status(void) {
  return -1;
}
extern "C" void melvar_run(void) {}
extern "C" void melvar_request_quit(void) {}
