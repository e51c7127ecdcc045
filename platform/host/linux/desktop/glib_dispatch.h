// GLib's main context, dispatched by the host run loop: GLib's descriptors join the loop's one
// poll() and its timeouts bound the loop's wait, so D-Bus connections and toolkits built on GLib
// run on the main thread with no thread, timer or wake-up of their own. Anything that needs
// GLib events in the application mode installs it; runs that never do pay nothing.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_GLIB_DISPATCH_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_GLIB_DISPATCH_H

#include <glib.h>

#include <vector>

#include "platform/host/app/run_loop.h"

namespace melvar::host::linux_host {

class GlibDispatch : public RunLoopSource {
 public:
  // The process's default main context on the main run loop, installed on first use.
  static GlibDispatch& onMainLoop();

  // `context` is acquired for the loop's thread; null means the default context.
  GlibDispatch(RunLoop& loop, GMainContext* context);
  ~GlibDispatch() override;
  GlibDispatch(const GlibDispatch&) = delete;
  GlibDispatch& operator=(const GlibDispatch&) = delete;

  GMainContext* context() const { return context_; }

  void prepare(std::vector<Descriptor>& fds, std::optional<double>& wait) override;
  void dispatch(std::span<const Descriptor> fds) override;

 private:
  RunLoop& loop_;
  GMainContext* context_;
  bool acquired_ = false;
  bool prepared_ = false;
  gint priority_ = 0;
  std::vector<GPollFD> polled_;
  gint polled_count_ = 0;
};

}  // namespace melvar::host::linux_host

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_GLIB_DISPATCH_H
