/*
 * Runs test code in forked children, builds network namespaces with the `ip` tool and moves
 * counted bytes over TCP between them. A test builds the namespaces first, then enters one from a
 * child, so the test process stays in its own. Set-up failures end up in a flag or a false return
 * rather than an exception. The byte helpers at the top carry both the child's result pipe and the
 * TCP protocol, whose client and server sides share one answer-length rule.
 */
#include "tests/support/netns_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace melvar::testing {
namespace {

// Loops because one call may take only part of the data. Sockets use send with MSG_NOSIGNAL, so a
// closed peer gives false instead of a fatal SIGPIPE; a pipe needs plain write, as send works on
// sockets only.
bool writeAll(int fd, const void* data, std::size_t size, bool socket = true) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = socket ? send(fd, p, size, MSG_NOSIGNAL) : write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before `size` bytes came, which counts as failure; serveOne
    // relies on this to end its loop.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool skipBytes(int fd, std::uint64_t size) {
  // A fixed chunk keeps memory use the same however many bytes are to be skipped.
  std::vector<char> chunk(64 * 1024);
  while (size > 0) {
    const std::size_t step = size < chunk.size() ? size : chunk.size();
    if (!readAll(fd, chunk.data(), step)) return false;
    size -= step;
  }
  return true;
}

bool sendBytes(int fd, std::uint64_t size) {
  const std::vector<char> chunk(64 * 1024, 'v');
  while (size > 0) {
    const std::size_t step = size < chunk.size() ? size : chunk.size();
    if (!writeAll(fd, chunk.data(), step)) return false;
    size -= step;
  }
  return true;
}

// Runs `ip` with fixed arguments, without a shell; true when it succeeded.
bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  // The pointers are taken only after "ip" is inserted, because the insertion moves the strings.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execvp("ip", argv.data());
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and 127 makes the parent return false.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> runInChild(const std::function<std::string()>& body,
                                      int timeoutSeconds) {
  int fds[2];
  // Close-on-exec keeps programs started by the child from holding the write end open, which would
  // delay the end-of-file the parent waits for.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    const std::string out = body();
    const bool ok = writeAll(fds[1], out.data(), out.size(), false);
    _exit(ok ? 0 : 1);
  }
  // The parent must drop its own write end, or read would never report end-of-file.
  close(fds[1]);
  std::string out;
  bool timedOut = false;
  // Fixed once, so a child that keeps writing a little at a time cannot stretch its limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its end: done
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  // Waited for even after a kill, so no zombie is left behind.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output counts only if the child also exited with 0; otherwise what it wrote goes to stderr to
  // help find the cause.
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %d: %s, status %#x, wrote \"%s\"\n", static_cast<int>(pid),
                 timedOut ? "timed out" : "failed", static_cast<unsigned>(status), out.c_str());
    return std::nullopt;
  }
  return out;
}

NamespacePair::NamespacePair() {
  // Process 1234 gets vsk1234a and vsk1234b. These also name the links, so they must stay within
  // the 15 characters Linux allows for an interface name.
  const std::string tag = "vsk" + std::to_string(getpid());
  a_ = tag + "a";
  b_ = tag + "b";
  if (geteuid() != 0) return;
  if (!ip({"netns", "add", a_})) return;
  if (!ip({"netns", "add", b_})) {
    ip({"netns", "del", a_});
    return;
  }
  // Each end is created straight inside its own namespace, and the chain stops at the first
  // command that fails, leaving `ready_` false.
  ready_ = ip({"link", "add", a_, "netns", a_, "type", "veth", "peer", "name", b_, "netns", b_}) &&
           ip({"-n", a_, "addr", "add", "192.0.2.1/24", "dev", a_}) &&
           ip({"-n", b_, "addr", "add", "192.0.2.2/24", "dev", b_}) &&
           ip({"-n", a_, "link", "set", "lo", "up"}) && ip({"-n", b_, "link", "set", "lo", "up"}) &&
           ip({"-n", a_, "link", "set", a_, "up"}) && ip({"-n", b_, "link", "set", b_, "up"});
}

NamespacePair::~NamespacePair() {
  if (geteuid() != 0) return;
  // Deleting the namespaces takes the veth pair with them.
  ip({"netns", "del", a_});
  ip({"netns", "del", b_});
}

namespace {

// The shell parses the command, so names and arguments must be plain words that need no quoting.
bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

Namespace::Namespace(const std::string& prefix, NamespaceOptions options) {
  static std::atomic<int> made = 0;
  // The counter keeps namespaces of one process apart: in process 1234, prefixes t-m and t-p made
  // in turn give t-m-1234-1 and t-p-1234-2.
  name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  if (geteuid() != 0) return;
  // The sysctl changes the default that later links start from, so it has to run before any link
  // is made here.
  ok_ = shell("ip netns add " + name_) &&
        (!options.withoutIpv6Addresses ||
         shell("ip netns exec " + name_ + " sysctl -qw net.ipv6.conf.default.addr_gen_mode=1")) &&
        ip("link set lo up");
}

Namespace::~Namespace() {
  // Runs even when `ok_` is false, so a namespace whose set-up stopped halfway is removed too.
  if (geteuid() == 0) shell("ip netns del " + name_);
}

bool Namespace::ip(const std::string& arguments) const {
  return shell("ip -n " + name_ + " " + arguments);
}

MeterNet::MeterNet(const std::string& prefix, const std::string& link, const std::string& peerLink,
                   int extraLinks)
    : meter_(prefix + "-m"), peer_(prefix + "-p") {
  if (!meter_.ok() || !peer_.ok()) return;
  // In one batch, which takes the link's name byte for byte, whatever bytes it holds.
  const std::filesystem::path batch =
      std::filesystem::temp_directory_path() / (meter_.name() + ".batch");
  {
    // The inner block closes the stream, and so flushes the batch to disk, before `ip` reads it.
    std::ofstream out(batch, std::ios::binary);
    // Each pass makes two links, so an odd count rounds down: 5 gives x0, y0, x1 and y1.
    for (int i = 0; i < extraLinks / 2; ++i) {
      out << "link add x" << i << " type veth peer name y" << i << "\n"
          << "link set x" << i << " up\nlink set y" << i << " up\n";
    }
    // The order matters: the default route can only be added once the link is up.
    out << "link add " << link << " type veth peer name " << peerLink << " netns " << peer() << "\n"
        << "addr add " << kMeterAddress << "/24 dev " << link << "\nlink set " << link << " up\n"
        << "route add default dev " << link << "\n";
  }
  // The meter's batch has to go first, because it creates `peerLink` inside the peer's namespace.
  ok_ = meter_.ip("-b " + batch.string()) &&
        peer_.ip("addr add " + std::string(kPeerAddress) + "/24 dev " + peerLink) &&
        peer_.ip("link set " + peerLink + " up");
  std::filesystem::remove(batch);
}

bool enterNamespace(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  // The descriptor can go at once; the thread's membership keeps the namespace in use.
  close(fd);
  return ok;
}

bool enterNewNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, so that setting IFF_UP leaves the others as they were. Loopback
  // starts down in a new namespace.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

std::uint64_t answerLength(std::uint32_t length) {
  // Integer division: 10 gives 2, and anything below 4 gives an empty answer.
  return length / 4;
}

bool exchange(int fd, std::uint32_t length) {
  // The length goes out in host byte order, which is fine with both ends on one machine. For 1000
  // the client sends 4 + 1000 bytes and then reads 250. The server takes the whole request before
  // it answers, so the two never block each other by both sending.
  return writeAll(fd, &length, sizeof length) && sendBytes(fd, length) &&
         skipBytes(fd, answerLength(length));
}

bool closeFully(int fd) {
  char byte;
  // recv returning 0 is the peer's FIN; a byte of data or an error makes the result false. The
  // descriptor is closed either way, so the caller must not use it again.
  const bool clean = shutdown(fd, SHUT_WR) == 0 && recv(fd, &byte, 1, 0) == 0;
  close(fd);
  return clean;
}

void serveOne(int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::uint32_t length = 0;
  // The client's FIN makes the next length read fail, which is the normal way out; a broken
  // exchange ends the loop the same way.
  while (readAll(fd, &length, sizeof length) && skipBytes(fd, length) &&
         sendBytes(fd, answerLength(length))) {
  }
  close(fd);
}

namespace {

// The address in either family's text form; false when it is neither.
bool socketAddress(const char* address, std::uint16_t port, sockaddr_storage& out,
                   socklen_t& length) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    // bind and connect need the size of the family actually used, not of the whole storage.
    length = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

int listenOn(const char* address, std::uint16_t port) {
  sockaddr_storage sa{};
  socklen_t length = 0;
  if (!socketAddress(address, port, sa, length)) return -1;
  const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Lets a test listen again on a port whose earlier connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sa.ss_family == AF_INET6) {
    const int off = 0;  // "::" takes IPv4 too, as mapped addresses
    // Must come before bind; it cannot be changed on a bound socket.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Blocks until connected or refused. The caller owns the returned descriptor; -1 covers a bad
// address as well as a failed connection.
int connectTo(const char* address, std::uint16_t port) {
  sockaddr_storage sa{};
  socklen_t length = 0;
  if (!socketAddress(address, port, sa, length)) return -1;
  const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace melvar::testing
