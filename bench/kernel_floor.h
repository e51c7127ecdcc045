// The kernel requests a refresh cannot avoid, made directly: the link dump, the two route
// lookups and the TCP socket dump, each read to its end with no parsing and no bookkeeping.
// This is the floor the meter's own refresh is measured against.
#ifndef MELVAR_BENCH_KERNEL_FLOOR_H
#define MELVAR_BENCH_KERNEL_FLOOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace melvar::bench {

class KernelFloor {
 public:
  KernelFloor();
  ~KernelFloor();
  KernelFloor(const KernelFloor&) = delete;
  KernelFloor& operator=(const KernelFloor&) = delete;

  bool ok() const { return route_ >= 0 && diag_ >= 0; }

  // RTM_GETLINK dump of every interface on a socket kept open; bytes received, or -1.
  long linkDump();
  // RTM_GETROUTE for an address on no network, on a socket of its own (as each lookup is
  // self-contained); the output interface, or -1.
  int routeLookup(int linuxFamily);
  // One TCP dump of both families with tcp_info, in the states that carry bytes; -1 on failure,
  // else the number of sockets the kernel reported.
  long tcpDump();

 private:
  long receiveDump(int fd, std::uint32_t seq, long* messages);

  int route_ = -1;
  int diag_ = -1;
  std::uint32_t seq_ = 0;
  std::vector<unsigned char> buffer_;
};

}  // namespace melvar::bench

#endif  // MELVAR_BENCH_KERNEL_FLOOR_H
