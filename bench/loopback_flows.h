// Open local TCP connections made for a benchmark, held by worker processes of its own. Each
// worker listens on a local address of its own, connects its share of clients to it and
// accepts them, so that it holds both ends of each inside its open-file limit; as many workers
// are started as the count needs, and the kernel dumps all their sockets as one table.
#ifndef MELVAR_BENCH_LOOPBACK_FLOWS_H
#define MELVAR_BENCH_LOOPBACK_FLOWS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace melvar::bench {

// Raises the soft open-file limit to the hard one; the new soft limit.
std::size_t raiseOpenFileLimit();

class LoopbackFlows {
 public:
  // Most connections one worker holds. Its destination is one address and port, so its clients'
  // ports all come from the ephemeral range: this stays well inside it (and, at two descriptors a
  // connection, inside a 20,000-file limit).
  static constexpr std::size_t kMostPerWorker = 9000;

  // The first worker's address (host order), 127.0.0.2; the next ones follow it.
  static constexpr std::uint32_t kFirstLoopback = 0x7f000002;

  // Opens `count` connections; check ok(), else error() says why. Returns once every worker
  // holds its share. `firstAddress` may be one of a prefix made local (on the loopback link) in
  // a network namespace of one's own, for flows that are not loopback by their addresses.
  explicit LoopbackFlows(std::size_t count, std::uint32_t firstAddress = kFirstLoopback);
  ~LoopbackFlows();
  LoopbackFlows(const LoopbackFlows&) = delete;
  LoopbackFlows& operator=(const LoopbackFlows&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t count() const { return ok() ? count_ : 0; }
  std::size_t workers() const { return workers_.size(); }

 private:
  struct Worker {
    pid_t pid = -1;
    int report = -1;  // the worker writes one status record when its share is open
    int quit = -1;    // closing it tells the worker to end
  };
  void start(std::uint32_t address, std::size_t share);
  void await(std::size_t index);
  void endAll();

  std::size_t count_ = 0;
  std::vector<Worker> workers_;
  std::string error_;
};

}  // namespace melvar::bench

#endif  // MELVAR_BENCH_LOOPBACK_FLOWS_H
