// The kernel's sock_diag netlink service: TCP socket dumps with tcp_info, and the socket-destroy
// notifications that carry a closing socket's final counts.
#ifndef MELVAR_PLATFORM_HOST_LINUX_STATS_SOCKDIAG_SOCKET_H
#define MELVAR_PLATFORM_HOST_LINUX_STATS_SOCKDIAG_SOCKET_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/host/linux/stats/sockdiag_reader.h"
#include "platform/host/linux/stats/sockdiag_request.h"

struct mnl_socket;

namespace melvar::host {

struct DumpOutcome {
  int error = 0;          // a positive errno when the dump failed
  bool complete = false;  // every socket was reported, consistently
};

// One socket to ask about by name: as a dump described it.
struct FlowKey {
  std::uint8_t family = 0;
  std::array<std::uint8_t, 48> socketId{};
};

struct LookupOutcome {
  int error = 0;          // a positive errno when the requests or their answers were lost
  bool refused = false;   // the kernel answered with an error other than "no such socket"
  bool complete = false;  // every socket asked about was answered, found or not
};

// Where the Linux statistics service gets its flows: the kernel, or a script in tests.
class TcpFlowFeed {
 public:
  virtual ~TcpFlowFeed() = default;
  virtual bool destroySubscribed() const = 0;
  // One dump of the TCP sockets of both families in `states` (a bit per TCP state).
  virtual DumpOutcome dumpTcp(std::uint32_t states, const FlowCallback& onFlow) = 0;
  // Asks about each socket in `keys` by name; those found are reported, those gone are not.
  virtual LookupOutcome lookUpTcp(std::span<const FlowKey> /*keys*/,
                                  const FlowCallback& /*onFlow*/) {
    return {0, true, false};
  }
  // How many TCP connections this network namespace has opened, either way, since it was made:
  // while the figure stands still, no socket joined the table. Empty when it cannot be read.
  virtual std::optional<std::uint64_t> tcpOpens() { return std::nullopt; }
  // Reads the destroy notifications already queued, without waiting. False when some were lost.
  virtual bool drainDestroyed(const FlowCallback& onFlow) = 0;
  // The descriptor that turns readable when notifications wait; -1 when there is none to watch.
  virtual int eventDescriptor() const { return -1; }
};

class SockDiagSocket final : public TcpFlowFeed {
 public:
  struct Closer {
    void operator()(mnl_socket* socket) const;
  };
  using Socket = std::unique_ptr<mnl_socket, Closer>;

  // Null when the kernel has no sock_diag. The destroy subscription is attempted and may fail.
  static std::unique_ptr<SockDiagSocket> open();
  // Whether the kernel has sock_diag, asked with one socket made and closed at once.
  static bool available();
  // `events` may be null: no destroy notifications.
  SockDiagSocket(Socket dump, Socket events);
  ~SockDiagSocket() override;
  SockDiagSocket(const SockDiagSocket&) = delete;
  SockDiagSocket& operator=(const SockDiagSocket&) = delete;

  bool destroySubscribed() const override { return events_ != nullptr; }
  DumpOutcome dumpTcp(std::uint32_t states, const FlowCallback& onFlow) override;
  LookupOutcome lookUpTcp(std::span<const FlowKey> keys, const FlowCallback& onFlow) override;
  std::optional<std::uint64_t> tcpOpens() override;
  // Sees every dump datagram as received, before it is read (for recording replies).
  void setDatagramTap(std::function<void(std::span<const std::uint8_t>)> tap) {
    tap_ = std::move(tap);
  }
  bool drainDestroyed(const FlowCallback& onFlow) override;
  int eventDescriptor() const override;
  // The receive buffer the kernel granted for the notifications, in bytes (0 without them).
  int eventBuffer() const;

 private:
  DumpOutcome dumpPerFamily(std::uint32_t states, const FlowCallback& onFlow);
  DumpOutcome dumpOnce(std::uint32_t states, bool legacy, std::uint8_t family,
                       const FlowCallback& onFlow);
  // Receives one datagram from the kernel into buffer_; its length, or -errno.
  long receive(mnl_socket* socket, bool wait);
  std::uint32_t nextSeq();

  Socket dump_;
  Socket events_;
  std::uint32_t seq_ = 0;
  bool legacy_ = true;  // one request for both families, while the kernel accepts it
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> requests_;  // kept for its room: a lookup allocates nothing
  int snmpFd_ = -1;  // the namespace's protocol counters, opened once and read from the start
  std::function<void(std::span<const std::uint8_t>)> tap_;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_STATS_SOCKDIAG_SOCKET_H
