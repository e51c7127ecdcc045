// The default-route answers kept between refreshes, against the real kernel in a network
// namespace of the test's own: every change to a route, a policy rule or a link is seen by the
// next lookup, and while nothing changes no question goes to the kernel. The lookups run in a
// child that keeps one routing socket for all of them, as the meter does; as root and as an
// unprivileged user, and as the application makes them: each pair in the wake-up after a wait of
// the main loop, whose poll then tells the watch whether anything came.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/boundary.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/linux/net/linux_routing_socket.h"
#include "tests/support/fake_host.h"
#include "tests/support/netns_fixture.h"

namespace {

struct Answer {
  int index4 = -1;
  int index6 = -1;
  std::uint64_t questions = 0;
};

// A child inside the namespace that answers each request with both families' default-route
// indexes, through one routing socket it keeps.
class Looker {
 public:
  Looker(const std::string& ns, bool unprivileged, bool inLoop) {
    int ask[2], tell[2];
    if (pipe(ask) != 0) return;
    if (pipe(tell) != 0) {
      close(ask[0]);
      close(ask[1]);
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      close(ask[1]);
      close(tell[0]);
      serve(ns, unprivileged, inLoop, ask[0], tell[1]);
    }
    close(ask[0]);
    close(tell[1]);
    ask_ = ask[1];
    tell_ = tell[0];
  }
  ~Looker() {
    if (ask_ >= 0) close(ask_);
    if (tell_ >= 0) close(tell_);
    if (child_ > 0) {
      int status = 0;
      if (waitpid(child_, &status, WNOHANG) == 0) {
        kill(child_, SIGKILL);
        waitpid(child_, &status, 0);
      }
    }
  }
  bool lookup(Answer& out) {
    const char go = 'g';
    return child_ > 0 && write(ask_, &go, 1) == 1 &&
           read(tell_, &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  }

 private:
  [[noreturn]] static void serve(const std::string& ns, bool unprivileged, bool inLoop, int in,
                                 int out) {
    if (!melvar::testing::enterNamespace(ns)) _exit(2);
    if (unprivileged && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                         setresuid(65534, 65534, 65534) != 0)) {
      _exit(3);
    }
    // Its own: the process-wide one may hold a socket from outside the namespace.
    static melvar::host::LinuxRoutingSocket inside;
    auto installed = melvar::testing::replaceServices(
        [](melvar::host::Services& s) { s.routingSocket = &inside; });
    const auto loop = inLoop ? melvar::host::makeWakeup(true) : nullptr;
    char go = 0;
    while (read(in, &go, 1) == 1) {
      if (loop) loop->wait(0.001);
      Answer a;
      a.index4 = melvar_default_index(2);
      a.index6 = melvar_default_index(30);
      a.questions = inside.routeQuestions();
      if (write(out, &a, sizeof a) != static_cast<ssize_t>(sizeof a)) _exit(4);
    }
    _exit(0);
  }

  pid_t child_ = -1;
  int ask_ = -1;
  int tell_ = -1;
};

// Whether every link's state has caught up with its flags. A link's carrier change reaches its
// state, and the link notice that tells of it, from a kernel worker a moment after `ip` returned
// (a veth whose peer went down or up): until then a notice may still come, and a lookup after it
// rightly asks again.
bool linksSettled(const std::string& ns) {
  FILE* out = popen(("ip -n " + ns + " -o link show 2>/dev/null").c_str(), "r");
  if (out == nullptr) return false;
  bool settled = true;
  char line[1024];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    const std::string link = line;
    const auto open = link.find('<');
    const auto close = link.find('>');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string flags = "," + link.substr(open + 1, close - open - 1) + ",";
    if (flags.find(",LOOPBACK,") != std::string::npos) continue;
    const bool up = flags.find(",UP,") != std::string::npos;
    const char* state = !up                                               ? " state DOWN "
                        : flags.find(",NO-CARRIER,") != std::string::npos ? " state LOWERLAYERDOWN "
                                                                          : " state UP ";
    if (link.find(state) == std::string::npos) settled = false;
  }
  pclose(out);
  return settled;
}

bool waitSettled(const std::string& ns) {
  for (int i = 0; i < 500; ++i) {
    if (linksSettled(ns)) return true;
    usleep(10000);
  }
  return false;
}

TEST(RouteWatch, EveryChangeIsSeenByTheNextLookupAndNothingElseAsks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  // Links with fixed indexes, so that the answers can be written down (veth pairs: this kernel
  // may lack dummy links).
  const char* setup[] = {
      "link add vr1 index 101 type veth peer name vp1 index 111",
      "link add vr2 index 102 type veth peer name vp2 index 112",
      "link add vr3 index 103 type veth peer name vp3 index 113",
      "link add vr4 index 104 type veth peer name vp4 index 114",
      "link set vp1 up",
      "link set vp2 up",
      "link set vp3 up",
      "link set vp4 up",
      "link set vr1 up",
      "link set vr2 up",
      "link set vr3 up",
      "link set vr4 up",
  };
  struct Step {
    const char* change;  // `ip` arguments in the namespace; empty: nothing changes
    int index4;
    int index6;
    bool asks;  // whether the lookups go to the kernel
  };
  const Step steps[] = {
      {"", 0, 0, true},  // the first lookups of each family ask
      {"", 0, 0, true},  // the second ones too, while the watch starts
      {"", 0, 0, false},
      {"route add default dev vr1", 101, 0, true},
      {"-6 route add default dev vr2", 101, 102, true},
      {"", 101, 102, false},
      {"route replace default dev vr3", 103, 102, true},
      {"", 103, 102, false},
      // Policy routing: a table of its own, then only a rule that sends everything there.
      {"route add default dev vr4 table 100", 103, 102, true},
      {"rule add pref 100 lookup 100", 104, 102, true},
      {"-6 route add default dev vr4 table 100", 104, 102, true},
      {"-6 rule add pref 100 lookup 100", 104, 104, true},
      {"", 104, 104, false},
      {"rule del pref 100", 103, 104, true},
      // The link goes down: IPv4 drops its routes with no route notice of their own.
      {"link set vr3 down", 0, 104, true},
      {"", 0, 104, false},
      {"link set vr3 up", 0, 104, true},
  };
  struct Pass {
    const char* name;
    bool unprivileged;
    bool inLoop;
  };
  for (const Pass& pass : {Pass{"as root", false, false}, Pass{"as nobody", true, false},
                           Pass{"as root, after the main loop's wait", false, true}}) {
    SCOPED_TRACE(pass.name);
    const melvar::testing::Namespace ns("vostrel-rw", {.withoutIpv6Addresses = true});
    if (!ns.ok()) GTEST_SKIP() << "ip netns is not available";
    for (const char* command : setup) ASSERT_TRUE(ns.ip(command)) << command;
    ASSERT_TRUE(waitSettled(ns.name()));
    Looker looker(ns.name(), pass.unprivileged, pass.inLoop);
    std::uint64_t questions = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(*step.change != '\0' ? step.change : "(nothing changes)");
      if (*step.change != '\0') {
        ASSERT_TRUE(ns.ip(step.change));
        ASSERT_TRUE(waitSettled(ns.name()));
      }
      Answer a;
      ASSERT_TRUE(looker.lookup(a));
      EXPECT_EQ(a.index4, step.index4);
      EXPECT_EQ(a.index6, step.index6);
      if (step.asks) {
        EXPECT_GT(a.questions, questions);
      } else {
        EXPECT_EQ(a.questions, questions);
      }
      questions = a.questions;
    }
  }
}

}  // namespace
