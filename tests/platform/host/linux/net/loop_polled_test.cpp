// A netlink watch that the main loop's poll looks at: while nothing comes, a look just after the
// loop's wait makes no read at all; a notice that came before the wait is heard by that look.
// Against the real kernel, in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/host/app/run_loop.h"
#include "platform/host/linux/net/netlink_watch.h"
#include "tests/support/netns_fixture.h"

namespace melvar::host {
namespace {

TEST(LoopPolledWatch, AQuietLookAfterTheWaitReadsNothingAndANoticeIsHeard) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  const auto out = testing::runInChild([]() -> std::string {
    if (!testing::enterNewNamespace()) return "no namespace";
    NetlinkWatch watch;
    if (!watch.open(RTMGRP_LINK)) return "no watch";
    const auto loop = makeWakeup(true);
    struct Step {
      const char* change;  // a shell command in the namespace; empty: nothing changes
      bool news;           // what the look after the wait says
    };
    const Step steps[] = {
        {"", false}, {"ip tuntap add mode tun name lw0", true},
        {"", false}, {"ip link set lw0 mtu 1400", true},
        {"", false}, {"ip link del lw0", true},
        {"", false},
    };
    std::ostringstream report;
    for (const Step& step : steps) {
      if (*step.change != '\0' &&
          std::system((std::string(step.change) + " >/dev/null 2>&1").c_str()) != 0) {
        return std::string("failed: ") + step.change;
      }
      loop->wait(0.001);
      const bool news = watch.heardNews();
      report << '[' << step.change << "] " << (news ? "news" : "nothing");
      if (!step.news) {
        // A late notice of the change before, or the look coming long after the wait on a busy
        // machine, makes a read; one of a few quiet wake-ups is enough to show that none is needed.
        bool readless = false;
        for (int attempt = 0; attempt < 5 && !readless; ++attempt) {
          loop->wait(0.001);
          const std::uint64_t reads = watch.reads();
          const bool late = watch.heardNews();
          readless = !late && watch.reads() == reads;
        }
        report << (readless ? "" : ", a read in every quiet wake-up");
      }
      report << '\n';
    }
    return report.str();
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "[] nothing\n"
            "[ip tuntap add mode tun name lw0] news\n"
            "[] nothing\n"
            "[ip link set lw0 mtu 1400] news\n"
            "[] nothing\n"
            "[ip link del lw0] news\n"
            "[] nothing\n");
}

}  // namespace
}  // namespace melvar::host
