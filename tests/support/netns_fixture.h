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

struct NamespaceOptions {
  // Links made in it get no IPv6 addresses: an address's duplicate check ends a second or so
  // after the link comes up with a local route of its own, a change nobody made that a watch on
  // the routes would see.
  bool withoutIpv6Addresses = false;
};

// A network namespace of the test's own, named `prefix`-pid-count, with its loopback up. Removed
// again by the destructor. `ok()` is false when not root or when `ip` fails.
class Namespace {
 public:
  explicit Namespace(const std::string& prefix, NamespaceOptions options = {});
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // `ip -n NAME arguments`, through the shell; true when it succeeded.
  bool ip(const std::string& arguments) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// The meter's namespace and a peer's, joined by a veth pair whose end on the meter's side,
// `link`, carries the default route: kMeterAddress there, kPeerAddress on `peerLink` in the
// peer's. `extraLinks` veth links (pairs of them, both ends in the meter's namespace) are made
// before the pair. `link` may hold any bytes, UTF-8 or not: it reaches `ip` as it is.
class MeterNet {
 public:
  static constexpr const char* kMeterAddress = "10.97.0.1";
  static constexpr const char* kPeerAddress = "10.97.0.2";

  MeterNet(const std::string& prefix, const std::string& link, const std::string& peerLink,
           int extraLinks = 0);

  bool ok() const { return ok_; }
  const std::string& meter() const { return meter_.name(); }
  const std::string& peer() const { return peer_.name(); }

 private:
  Namespace meter_;
  Namespace peer_;
  bool ok_ = false;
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
