// The run loop's sleep on Linux: one iteration of a GLib main context, bounded by the loop's
// deadline (a source of ours whose ready time is the deadline). The main loop's is GLib's default
// context, on which GDBus and GTK dispatch, so they run on the main thread inside the loop's one
// wait; any thread wakes it through the context's own wake-up. The main loop's poll also looks
// at the host's netlink watches, so that a quiet refresh need not read them to learn nothing came.
#include <glib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/app/run_loop.h"
#include "platform/host/linux/net/loop_polled.h"

namespace melvar::host {
namespace {

// GLib's monotonic microseconds at which the wait is over; none while it waits for events only.
struct DeadlineSource {
  GSource source;
  std::int64_t deadline;
};

constexpr std::int64_t kNoDeadline = -1;

gboolean deadlineDue(GSource* source, gint* timeoutMs) {
  const std::int64_t deadline = reinterpret_cast<DeadlineSource*>(source)->deadline;
  if (deadline == kNoDeadline) {
    *timeoutMs = -1;
    return FALSE;
  }
  const std::int64_t left = deadline - g_source_get_time(source);
  if (left <= 0) return TRUE;
  const std::int64_t ms = (left + 999) / 1000;  // never early
  *timeoutMs = ms > G_MAXINT ? G_MAXINT : static_cast<gint>(ms);
  return FALSE;
}

GSourceFuncs deadlineFuncs = {
    deadlineDue,
    [](GSource* source) -> gboolean {
      gint ignored = 0;
      return deadlineDue(source, &ignored);
    },
    // Due: the wait is over, and the source quiet until the next wait sets a deadline.
    [](GSource* source, GSourceFunc, gpointer) -> gboolean {
      reinterpret_cast<DeadlineSource*>(source)->deadline = kNoDeadline;
      return G_SOURCE_CONTINUE;
    },
    nullptr, nullptr, nullptr};

// GLib's own descriptors, then the watches', in one poll. GLib hears only of its own; what the
// watches' entries found goes to their owners. GPollFD is struct pollfd on this system.
static_assert(sizeof(GPollFD) == sizeof(pollfd));
gint pollWithWatches(GPollFD* fds, guint count, gint timeoutMs) {
  static thread_local std::vector<pollfd> all;
  LoopPolledTicket tickets[kLoopPolledMax];
  all.resize(count + kLoopPolledMax);
  for (guint i = 0; i < count; ++i)
    all[i] = pollfd{fds[i].fd, static_cast<short>(fds[i].events), 0};
  const std::size_t watches = loopPolledEntries(all.data() + count, tickets);
  const int n = ::poll(all.data(), count + watches, timeoutMs);
  if (n < 0) return n;
  gint ready = 0;
  for (guint i = 0; i < count; ++i) {
    fds[i].revents = static_cast<gushort>(all[i].revents);
    if (all[i].revents != 0) ++ready;
  }
  loopPolledResults(all.data() + count, tickets, watches, loopPolledNow());
  return ready;
}

class GlibWakeup final : public Wakeup {
 public:
  explicit GlibWakeup(bool mainLoop)
      : context_(mainLoop ? g_main_context_ref(g_main_context_default()) : g_main_context_new()),
        deadline_(reinterpret_cast<DeadlineSource*>(
            g_source_new(&deadlineFuncs, sizeof(DeadlineSource)))) {
    deadline_->deadline = kNoDeadline;
    g_source_attach(&deadline_->source, context_);
    if (mainLoop) g_main_context_set_poll_func(context_, pollWithWatches);
    pollsWatches_ = mainLoop;
  }

  ~GlibWakeup() override {
    if (pollsWatches_) g_main_context_set_poll_func(context_, nullptr);
    g_source_destroy(&deadline_->source);
    g_source_unref(&deadline_->source);
    g_main_context_unref(context_);
  }

  GlibWakeup(const GlibWakeup&) = delete;
  GlibWakeup& operator=(const GlibWakeup&) = delete;

  void wait(double seconds) override {
    if (!(seconds > 0)) {
      g_main_context_iteration(context_, FALSE);
      return;
    }
    // Set without telling GLib, which would wake the wait it is about to begin: the source's
    // prepare reads it. A huge value or infinity waits for an event.
    const double us = std::ceil(seconds * 1e6);
    deadline_->deadline =
        us < 1e15 ? g_get_monotonic_time() + static_cast<std::int64_t>(us) : kNoDeadline;
    g_main_context_iteration(context_, TRUE);
    deadline_->deadline = kNoDeadline;
  }

  // A wake-up given while nobody waits ends the next iteration at once, as GLib keeps it until
  // an iteration acknowledges it.
  void signal() override { g_main_context_wakeup(context_); }

 private:
  GMainContext* context_;
  DeadlineSource* deadline_;
  bool pollsWatches_ = false;
};

}  // namespace

std::unique_ptr<Wakeup> makeWakeup(bool mainLoop) {
  return std::make_unique<GlibWakeup>(mainLoop);
}

bool RunLoop::isMainThread() {
  return syscall(SYS_gettid) == getpid();
}

}  // namespace melvar::host
