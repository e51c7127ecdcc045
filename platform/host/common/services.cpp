#include "platform/host/services.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace melvar::host {
namespace {

std::atomic<const Services*> current{nullptr};
std::atomic<std::uint64_t> generation{0};

}  // namespace

const Services& services() {
  const Services* installed = current.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : systemServices();
}

std::uint64_t servicesGeneration() {
  return generation.load(std::memory_order_acquire);
}

ServicesOverride::ServicesOverride(Services replacement)
    : previous_(current.load(std::memory_order_acquire)), installed_(std::move(replacement)) {
  current.store(&installed_, std::memory_order_release);
  generation.fetch_add(1, std::memory_order_acq_rel);
}

ServicesOverride::~ServicesOverride() {
  current.store(previous_, std::memory_order_release);
  generation.fetch_add(1, std::memory_order_acq_rel);
}

void endProcess(int status) {
  // The program writes through C's streams only: no C++ stream (and no C++ stream's static set-up)
  // is linked in.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace melvar::host
