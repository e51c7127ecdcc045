// Helpers for tests against the real kernel: forked children, network namespaces of the test's
// own, and a small request/answer protocol over TCP.
#ifndef MELVAR_TESTS_SUPPORT_NETNS_FIXTURE_H
#define MELVAR_TESTS_SUPPORT_NETNS_FIXTURE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace melvar::testing {

// Runs `body` in a forked child and returns what it returned, or nothing when the child failed,
// died or took longer than `timeoutSeconds` (then it is killed). The child never returns into the
// test: it leaves with _exit, so it may set up namespaces and threads of its own.
std::optional<std::string> runInChild(const std::function<std::string()>& body,
                                      int timeoutSeconds = 60);

// Two network namespaces joined by a veth pair: 192.0.2.1 in `a`, 192.0.2.2 in `b`. Removed
// again by the destructor. `ready()` is false when not root or when `ip` fails.
class NamespacePair {
 public:
  NamespacePair();
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool ready() const { return ready_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_;
  std::string b_;
  bool ready_ = false;
};

// Moves the calling thread (in a child: the whole child) into a namespace made by `ip netns`.
bool enterNamespace(const std::string& name);
// A fresh network namespace with its loopback up; for a child only.
bool enterNewNamespace();

// The protocol: the client sends a 4-byte length and that many bytes; the server answers with a
// quarter as many. Both return false on any failure.
bool exchange(int fd, std::uint32_t length);
std::uint64_t answerLength(std::uint32_t length);
// Sends FIN, waits for the peer's, then closes; false if the peer sent anything more.
bool closeFully(int fd);
// Answers exchanges on one accepted connection until the client closes it, then closes it too.
void serveOne(int listener);
// A listening socket on the IPv4 or IPv6 address (text) and port; -1 on failure. "::" also
// takes IPv4 connections, as mapped addresses.
int listenOn(const char* address, std::uint16_t port);
int connectTo(const char* address, std::uint16_t port);

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_NETNS_FIXTURE_H
