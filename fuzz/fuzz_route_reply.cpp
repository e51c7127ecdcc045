// The default-route lookup against a routing socket whose replies come from the input: each
// reply is a length (two bytes, or an error/time-out) followed by that many bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/boundary.h"
#include "fuzz/check.h"
#include "platform/counters/default_route.h"
#include "platform/host/net/routing_socket.h"
#include "platform/host/services.h"

namespace {

constexpr int kFd = 7;
// The scripted getpid returns this value and the stamped replies carry it, so a reply can match
// the process that asked.
constexpr pid_t kPid = 4242;

// Stands in for the kernel's socket and checks the order of calls: nothing but getpid is accepted
// before a successful open or after the close. The counters and the last written request stay
// readable for the checks that follow the lookup.
class ScriptedSocket : public melvar::host::RoutingSocket {
 public:
  explicit ScriptedSocket(FuzzedDataProvider& in) : in_(in) {}

  int socket(int domain, int type, int) override {
    FUZZ_CHECK(domain == melvar::host::kPfRoute && type == melvar::host::kSockRaw);
    ++opened;
    return failOpen ? (errno = EACCES, -1) : kFd;
  }
  int setsockopt(int fd, int, int, const void*, unsigned) override {
    FUZZ_CHECK(fd == kFd && open());
    return 0;
  }
  ssize_t write(int fd, const void* data, std::size_t length) override {
    FUZZ_CHECK(fd == kFd && open());
    written.assign(static_cast<const std::uint8_t*>(data),
                   static_cast<const std::uint8_t*>(data) + length);
    return failWrite ? (errno = ENOBUFS, -1) : static_cast<ssize_t>(length);
  }
  ssize_t read(int fd, void* data, std::size_t length) override {
    FUZZ_CHECK(fd == kFd && open());
    ++reads;
    if (in_.remaining_bytes() == 0) return (errno = EAGAIN, -1);
    // A length of 0xFFFF, like an exhausted input, plays a read that timed out. A length of 0
    // gives an empty reply, which the lookup treats as too short.
    const std::uint16_t claimed = in_.ConsumeIntegral<std::uint16_t>();
    if (claimed == 0xFFFF) return (errno = EAGAIN, -1);
    std::vector<std::uint8_t> bytes = in_.ConsumeBytes<std::uint8_t>(claimed);
    // Replies of this process and sequence are rare by chance; let the input ask for them.
    if (bytes.size() >= 24 && (claimed & 0x8000)) {
      // The process id goes at byte 16, the sequence number at 20 and the message type at 3, the
      // fields that judgeRouteReply compares. A stamped reply of 24 to 91 bytes is still shorter
      // than the 92-byte header, so that case stays covered as well.
      const std::int32_t pid = kPid, seq = 1;
      std::memcpy(bytes.data() + 16, &pid, 4);
      std::memcpy(bytes.data() + 20, &seq, 4);
      bytes[3] = 4;
    }
    // ConsumeBytes returns fewer bytes than claimed when the input runs out, and the caller's
    // buffer may be smaller still, so the copy is bounded by both.
    const std::size_t n = std::min(bytes.size(), length);
    if (n > 0) std::memcpy(data, bytes.data(), n);
    return static_cast<ssize_t>(n);
  }
  int close(int fd) override {
    FUZZ_CHECK(fd == kFd && open());
    ++closed;
    return 0;
  }
  pid_t getpid() override { return kPid; }

  bool open() const { return opened == 1 && closed == 0 && !failOpen; }
  bool failOpen = false, failWrite = false;
  int opened = 0, closed = 0, reads = 0;
  std::vector<std::uint8_t> written;

 private:
  FuzzedDataProvider& in_;
};

}  // namespace

// This process's host has nothing but the socket each input scripts.
namespace melvar::host {
const Services& systemServices() {
  static const Services none;
  return none;
}
}  // namespace melvar::host

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 20 * 8192) return 0;
  FuzzedDataProvider in(data, size);
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>();
  // Bit 0 picks family 30 and wins over bit 1, which takes a byte from the input; with neither set
  // the family is 2. Mode 3 therefore gives 30.
  const int family = mode & 1 ? 30 : (mode & 2 ? in.ConsumeIntegral<std::uint8_t>() : 2);
  ScriptedSocket socket(in);
  // Bits 4 to 6 are read as one number: 1 fails the open, 2 fails the write, and the other six
  // values fail neither. The two failures never occur together.
  socket.failOpen = (mode & 0x70) == 0x10;
  socket.failWrite = (mode & 0x70) == 0x20;
  melvar::host::Services scripted;
  scripted.routingSocket = &socket;
  int index = 0;
  {
    melvar::host::ServicesOverride installed(scripted);
    index = melvar_default_index(family);
  }

  FUZZ_CHECK(index >= 0 && index <= 0xFFFF);
  FUZZ_CHECK(socket.opened == 1);
  if (socket.failOpen) {
    FUZZ_CHECK(index == 0 && socket.closed == 0 && socket.written.empty());
    return 0;
  }
  // Once the open succeeded, the descriptor must be closed exactly once on every path, a failed
  // write included.
  FUZZ_CHECK(socket.closed == 1);
  FUZZ_CHECK(socket.reads <= 16);
  // The 92-byte header is followed by an address of 16 bytes for family 2 and of 28 for any other,
  // including families taken from the input.
  const std::size_t length = family == 2 ? 108 : 120;
  FUZZ_CHECK(socket.written.size() == length);
  // Both lengths fit in one byte, so on a little-endian machine the second byte of the length
  // field is 0.
  FUZZ_CHECK(socket.written[0] == length && socket.written[1] == 0 && socket.written[2] == 5 &&
             socket.written[3] == 4 && socket.written[12] == 1 &&
             socket.written[92] == length - 92 &&
             socket.written[93] == static_cast<std::uint8_t>(family));
  if (socket.failWrite) FUZZ_CHECK(index == 0 && socket.reads == 0);
  return 0;
}
