/*
 * Runs one GLib main context iteration in two halves around the loop's wait. The first half asks
 * GLib for its descriptors and timeout, and the second hands back the poll results and lets GLib
 * run its callbacks. The priority and descriptor array from the first half must reach the second
 * unchanged.
 */
#include "platform/host/linux/desktop/glib_dispatch.h"

#include <algorithm>

namespace melvar::host::linux_host {

GlibDispatch& GlibDispatch::onMainLoop() {
  static GlibDispatch dispatch(RunLoop::main(), nullptr);
  return dispatch;
}

GlibDispatch::GlibDispatch(RunLoop& loop, GMainContext* context)
    : loop_(loop), context_(g_main_context_ref(context ? context : g_main_context_default())) {
  // May fail while another thread owns the context; prepare() then tries again on each pass.
  acquired_ = g_main_context_acquire(context_);
  polled_.resize(8);
  loop_.addSource(this);
}

GlibDispatch::~GlibDispatch() {
  loop_.removeSource(this);
  if (acquired_) g_main_context_release(context_);
  g_main_context_unref(context_);
}

void GlibDispatch::prepare(std::vector<Descriptor>& fds, std::optional<double>& wait) {
  prepared_ = false;
  if (!acquired_) acquired_ = g_main_context_acquire(context_);
  if (!acquired_) return;  // another thread runs this context; it is not ours to dispatch
  const bool ready = g_main_context_prepare(context_, &priority_);
  gint timeoutMs = -1;
  gint count = 0;
  for (;;) {
    // Returns the number needed, even beyond the array: with 8 slots and 11 descriptors, it grows
    // to 11 and asks again.
    count = g_main_context_query(context_, priority_, &timeoutMs, polled_.data(),
                                 static_cast<gint>(polled_.size()));
    if (count <= static_cast<gint>(polled_.size())) break;
    polled_.resize(static_cast<size_t>(count));
  }
  prepared_ = true;
  for (gint i = 0; i < count; ++i) {
    fds.push_back(Descriptor{polled_[i].fd, static_cast<short>(polled_[i].events), 0});
  }
  polled_count_ = count;
  if (ready) {
    wait = 0;
  } else if (timeoutMs >= 0) {
    // GLib's -1 means no timeout and leaves `wait` untouched; 250 ms becomes 0.25.
    wait = timeoutMs / 1000.0;
  }
}

void GlibDispatch::dispatch(std::span<const Descriptor> fds) {
  if (!prepared_) return;
  prepared_ = false;
  const gint count = std::min<gint>(polled_count_, static_cast<gint>(fds.size()));
  // Results are matched by position, so `fds` must keep the order prepare() pushed.
  for (gint i = 0; i < count; ++i) polled_[i].revents = static_cast<gushort>(fds[i].revents);
  if (g_main_context_check(context_, priority_, polled_.data(), count)) {
    g_main_context_dispatch(context_);
  }
}

}  // namespace melvar::host::linux_host
