// The module's side of the interface: its user interface calls the core's functions by their
// usual names, and these forward them to the executable that loaded it.
#include "core/boundary.h"
#include "platform/host/linux/ui_module/ui_module_abi.h"
#include "platform/sockets/socket_stats.h"

namespace {

const VostrelCoreCalls* core = nullptr;

}  // namespace

extern "C" void melvar_tick(int reset) {
  core->tick(reset);
}

extern "C" void melvar_set_mode(int mode) {
  core->set_mode(mode);
}

extern "C" void melvar_save(void) {
  core->save();
}

namespace melvar::platform {

void setSocketStopMayFollow(SocketStop next) {
  core->stop_may_follow(static_cast<int>(next));
}

}  // namespace melvar::platform

extern "C" __attribute__((visibility("default"))) int vostrel_ui_open(int abi,
                                                                      const VostrelCoreCalls* calls,
                                                                      VostrelUiCalls* ui) {
  if (abi != VOSTREL_UI_ABI || calls == nullptr || ui == nullptr) return 1;
  core = calls;
  *ui = VostrelUiCalls{
      .display = melvar_display,
      .graph = melvar_graph,
      .status_title = melvar_status_title,
      .status_width = melvar_status_width,
      .run = melvar_run,
      .request_quit = melvar_request_quit,
  };
  return 0;
}
