// The links kept between refreshes, against the real kernel in a network namespace of the test's
// own: while no link changes only the counters are dumped, and the list read is the one a fresh
// link dump gives; a link that comes, goes, is renamed or changes its address is in the next read,
// also where each read follows a wait of the main loop, whose poll tells the watch what came.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/app/run_loop.h"
#include "platform/host/linux/net/link_activity.h"
#include "platform/host/linux/net/linux_interface_list.h"
#include "tests/support/netns_fixture.h"

namespace melvar::host {
namespace {

std::vector<unsigned char> readList(LinuxInterfaceList& list) {
  const int name[6] = {4, 17, 0, 0, 6, 0};
  std::vector<unsigned char> buffer(1 << 16);
  std::size_t length = buffer.size();
  if (list.sysctl(name, 6, buffer.data(), &length) != 0) return {};
  buffer.resize(length);
  return buffer;
}

// What a list holds, as text: "name index" per link.
std::string linksOf(const std::vector<unsigned char>& list) {
  std::ostringstream out;
  for (std::size_t at = 0; at + 168 <= list.size();) {
    std::uint16_t length = 0;
    std::memcpy(&length, list.data() + at, sizeof length);
    if (length < 168 || at + length > list.size()) return "garbled";
    std::uint16_t index = 0;
    std::memcpy(&index, list.data() + at + 12, sizeof index);
    out << std::string(reinterpret_cast<const char*>(list.data() + at + 168), list[at + 165]) << ' '
        << index << ';';
    at += length;
  }
  return out.str();
}

TEST(KeptLinks, OnlyCountersAreDumpedWhileNoLinkChangesAndEveryChangeIsSeen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  const auto out = testing::runInChild([]() -> std::string {
    if (!testing::enterNewNamespace()) return "no namespace";
    struct Step {
      const char* change;  // a shell command in the namespace; empty: nothing changes
      bool linkDump;       // whether the read needs a link dump
      const char* links;   // what the read holds
    };
    const Step steps[] = {
        {"", true, "lo 1;"},
        {"", true, "lo 1;"},  // the watch starts with this one
        {"", false, "lo 1;"},
        {"ip link add kv1 index 201 type veth peer name kp1 index 202", true,
         "lo 1;kv1 201;kp1 202;"},
        {"", false, "lo 1;kv1 201;kp1 202;"},
        {"ip link set kv1 name kw1", true, "lo 1;kw1 201;kp1 202;"},
        {"ip link set kp1 address 02:00:00:00:00:07", true, "lo 1;kw1 201;kp1 202;"},
        {"ip link set kp1 up", true, "lo 1;kw1 201;kp1 202;"},
        {"", false, "lo 1;kw1 201;kp1 202;"},
        {"ip link del kw1", true, "lo 1;"},
        {"", false, "lo 1;"},
    };
    std::ostringstream report;
    LinkActivity activity;
    auto list = std::make_unique<LinuxInterfaceList>(&activity);
    const auto loop = makeWakeup(true);
    for (const bool inLoop : {false, true}) {
      if (inLoop) {
        report << "after the loop's wait:\n";
        list = std::make_unique<LinuxInterfaceList>(&activity);
      }
      for (const Step& step : steps) {
        if (*step.change != '\0' &&
            std::system((std::string(step.change) + " >/dev/null 2>&1").c_str()) != 0) {
          return std::string("failed: ") + step.change;
        }
        if (inLoop) loop->wait(0.001);
        const std::uint64_t before = list->linkDumps();
        const std::vector<unsigned char> kept = readList(*list);
        LinuxInterfaceList fresh(nullptr);
        const std::vector<unsigned char> truth = readList(fresh);
        const bool dumped = list->linkDumps() > before;
        report << '[' << step.change << "] " << linksOf(kept) << (kept == truth ? "" : " differs")
               << (dumped == step.linkDump ? ""
                   : dumped                ? " dumped"
                                           : " not dumped")
               << (linksOf(kept) == step.links ? "" : " unexpected") << '\n';
      }
    }
    // Traffic moves lo's counters, and a counters-only read shows it.
    const std::vector<unsigned char> before = readList(*list);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    self.sin_port = htons(9);
    const std::string payload(1000, 'k');
    for (int i = 0; i < 5; ++i) {
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&self),
             sizeof self);
    }
    close(fd);
    const std::uint64_t dumps = list->linkDumps();
    const std::vector<unsigned char> after = readList(*list);
    std::uint64_t sentBefore = 0, sentAfter = 0;
    if (before.size() >= 112 && after.size() >= 112) {
      std::memcpy(&sentBefore, before.data() + 104, sizeof sentBefore);
      std::memcpy(&sentAfter, after.data() + 104, sizeof sentAfter);
    }
    report << "lo sent " << (sentAfter >= sentBefore + 5000 ? "grew" : "did not grow")
           << (list->linkDumps() == dumps ? "" : " with a link dump") << '\n';
    return report.str();
  });
  ASSERT_TRUE(out.has_value());
  const std::string pass =
      "[] lo 1;\n"
      "[] lo 1;\n"
      "[] lo 1;\n"
      "[ip link add kv1 index 201 type veth peer name kp1 index 202] lo 1;kv1 201;kp1 202;\n"
      "[] lo 1;kv1 201;kp1 202;\n"
      "[ip link set kv1 name kw1] lo 1;kw1 201;kp1 202;\n"
      "[ip link set kp1 address 02:00:00:00:00:07] lo 1;kw1 201;kp1 202;\n"
      "[ip link set kp1 up] lo 1;kw1 201;kp1 202;\n"
      "[] lo 1;kw1 201;kp1 202;\n"
      "[ip link del kw1] lo 1;\n"
      "[] lo 1;\n";
  EXPECT_EQ(*out, pass + "after the loop's wait:\n" + pass + "lo sent grew\n");
}

}  // namespace
}  // namespace melvar::host
