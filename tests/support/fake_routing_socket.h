// A routing socket that replays scripted reads and records what the lookup did with it.
#ifndef MELVAR_TESTS_SUPPORT_FAKE_ROUTING_SOCKET_H
#define MELVAR_TESTS_SUPPORT_FAKE_ROUTING_SOCKET_H

#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "platform/host/net/routing_socket.h"

namespace melvar::testing {

// A reply in rt_msghdr layout, offsets written out.
struct Reply {
  std::uint8_t type = 4;
  std::int32_t pid = 4242;
  std::int32_t seq = 1;
  std::int32_t error = 0;
  std::uint16_t index = 7;
  std::size_t length = 108;
};

// The buffer holds at least 28 bytes while the fields go in, so the last copy (offset 24, 4 bytes)
// fits even for a short reply. The final resize then cuts it to the asked size: with length 10 the
// type and index survive, but pid, seq and error are gone.
inline std::vector<unsigned char> reply(const Reply& r) {
  std::vector<unsigned char> b(std::max<std::size_t>(r.length, 28), 0);
  const auto len = static_cast<std::uint16_t>(r.length);
  std::memcpy(&b[0], &len, 2);
  b[2] = 5;
  b[3] = r.type;
  std::memcpy(&b[4], &r.index, 2);
  std::memcpy(&b[16], &r.pid, 4);
  std::memcpy(&b[20], &r.seq, 4);
  std::memcpy(&b[24], &r.error, 4);
  b.resize(r.length);
  return b;
}

// There is one descriptor, kFd; write and read on another fail with EBADF. Closing is only
// recorded, so reads still follow the script afterwards.
class FakeRoutingSocket : public melvar::host::RoutingSocket {
 public:
  static constexpr int kFd = 33;

  // Each read takes the next entry; nullopt or an empty script is a time-out.
  std::deque<std::optional<std::vector<unsigned char>>> reads;
  bool socketFails = false;
  bool setsockoptFails = false;
  ssize_t writeResult = -2;  // -2: the length written

  int socketDomain = 0, socketType = 0, socketProtocol = 0;
  int optLevel = 0, optName = 0;
  std::optional<timeval> timeout;
  std::vector<unsigned char> written;
  int writes = 0, readCalls = 0;
  std::vector<int> closed;

  int socket(int domain, int type, int protocol) override {
    socketDomain = domain, socketType = type, socketProtocol = protocol;
    if (socketFails) {
      errno = EACCES;
      return -1;
    }
    return kFd;
  }
  int setsockopt(int fd, int level, int name, const void* value, unsigned length) override {
    optLevel = level, optName = name;
    // The timeout is stored before the scripted failure is looked at, so a test can see what was
    // asked for even when the call fails.
    if (fd == kFd && length == sizeof(timeval)) {
      timeval tv;
      std::memcpy(&tv, value, sizeof tv);
      timeout = tv;
    }
    if (setsockoptFails) {
      errno = ENOPROTOOPT;
      return -1;
    }
    return 0;
  }
  ssize_t write(int fd, const void* data, std::size_t length) override {
    ++writes;
    if (fd != kFd) return badFd();
    const auto* p = static_cast<const unsigned char*>(data);
    written.assign(p, p + length);
    // A scripted short count or -1 changes only the return value; `written` still holds all the
    // bytes passed in.
    return writeResult == -2 ? static_cast<ssize_t>(length) : writeResult;
  }
  ssize_t read(int fd, void* data, std::size_t length) override {
    ++readCalls;
    if (fd != kFd) return badFd();
    // A nullopt entry is used up by its time-out, so the script {nullopt, reply} gives EAGAIN
    // first and the reply on the next read.
    if (reads.empty() || !reads.front()) {
      if (!reads.empty()) reads.pop_front();
      errno = EAGAIN;
      return -1;
    }
    const std::vector<unsigned char> next = *reads.front();
    reads.pop_front();
    // The entry is already gone from the script, so bytes that don't fit are dropped as for a
    // datagram: a 108-byte reply read into 50 bytes returns 50, and the next read starts on the
    // next entry.
    const std::size_t n = std::min(length, next.size());
    std::memcpy(data, next.data(), n);
    return static_cast<ssize_t>(n);
  }
  int close(int fd) override {
    closed.push_back(fd);
    return 0;
  }
  // Equal to the default pid in Reply, so a default reply looks like an answer to this process.
  pid_t getpid() override { return 4242; }

 private:
  static int badFd() {
    errno = EBADF;
    return -1;
  }
};

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_FAKE_ROUTING_SOCKET_H
