// The kernel requests a refresh cannot avoid, made directly: the link dump, the two route
// lookups and the TCP socket dump, each read to its end with no bookkeeping (the link dump's
// counters are summed, to tell when a TCP dump can bring anything).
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
  // System calls made for requests so far, by every floor of the process.
  static std::uint64_t calls();

  // RTM_GETLINK dump of every interface on a socket kept open; bytes received, or -1.
  long linkDump();
  // True when the last link dump's counters differ from the one before (or it was the first):
  // only then can a TCP byte count have moved.
  bool linksMoved() const { return linksMoved_; }
  // RTM_GETROUTE for an address on no network, on the kept socket; 1 for a route, 0 for none,
  // -1 on failure.
  int routeLookup(int linuxFamily);
  // One TCP dump of both families with tcp_info, in the states that carry bytes; -1 on failure,
  // else the number of sockets the kernel reported.
  long tcpDump();

 private:
  long receiveDump(int fd, std::uint32_t seq, long* messages);
  void addLinkCounters(std::size_t at, std::size_t length);

  int route_ = -1;
  int diag_ = -1;
  std::uint32_t seq_ = 0;
  std::vector<unsigned char> buffer_;
  std::uint64_t linkSum_ = 0, lastLinkSum_ = 0;
  std::size_t links_ = 0, lastLinks_ = 0;
  bool linksSeen_ = false;
  bool linksMoved_ = true;
};

}  // namespace melvar::bench

#endif  // MELVAR_BENCH_KERNEL_FLOOR_H
