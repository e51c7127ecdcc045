// Open loopback TCP connections made for a benchmark: this process holds the client ends, a
// child of its own holds the accepted ends, so that each side stays inside the open-file limit.
#ifndef MELVAR_BENCH_LOOPBACK_FLOWS_H
#define MELVAR_BENCH_LOOPBACK_FLOWS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace melvar::bench {

// Raises the soft open-file limit to the hard one; the new soft limit.
std::size_t raiseOpenFileLimit();

class LoopbackFlows {
 public:
  // Opens `count` connections; check ok(), else error() says why.
  explicit LoopbackFlows(std::size_t count);
  ~LoopbackFlows();
  LoopbackFlows(const LoopbackFlows&) = delete;
  LoopbackFlows& operator=(const LoopbackFlows&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t count() const { return clients_.size(); }

 private:
  void closeAll();

  std::vector<int> clients_;
  pid_t holder_ = -1;
  int holderPipe_ = -1;  // closing it tells the holder to end
  std::string error_;
};

}  // namespace melvar::bench

#endif  // MELVAR_BENCH_LOOPBACK_FLOWS_H
