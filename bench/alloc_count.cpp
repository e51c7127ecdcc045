// Replaces the C library's allocation entry points with counting wrappers around glibc's own
// implementations, and operator new with a counting one on top of malloc. Only glibc is supported.
#include "bench/alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// Relaxed order is enough: the total is only a number and publishes no other data between threads.
std::atomic<std::uint64_t> allAllocations{0};
thread_local std::uint64_t threadAllocations = 0;

// Must not allocate itself, or the wrappers that call it would recurse without end.
void count() {
  allAllocations.fetch_add(1, std::memory_order_relaxed);
  ++threadAllocations;
}

void* allocateOrThrow(std::size_t size) {
  // A zero-byte new must still give a non-null pointer, and malloc may answer null for 0, which
  // the check below would take for failure.
  if (size == 0) size = 1;
  // Resolves to the counting malloc below, which counts this new once; a count here too would
  // double it.
  void* pointer = malloc(size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

// Rounds the size up to a multiple of the alignment: 100 bytes at 64 become (100 + 63) & ~63 =
// 128. The mask relies on the alignment being a power of two.
void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  void* pointer = aligned_alloc(static_cast<std::size_t>(alignment),
                                (size + static_cast<std::size_t>(alignment) - 1) &
                                    ~(static_cast<std::size_t>(alignment) - 1));
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

namespace melvar::bench {

// Callers subtract two readings; a thisThread difference makes sense only when both were taken on
// the same thread.
AllocCounts allocCounts() {
  return {allAllocations.load(std::memory_order_relaxed), threadAllocations};
}

}  // namespace melvar::bench

extern "C" {

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}

// Each call counts as one allocation, even when the block shrinks or stays where it is.
void* realloc(void* pointer, std::size_t size) {
  count();
  return __libc_realloc(pointer, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  // A rejected alignment leaves the counters and *out untouched. With 8-byte pointers, 24 passes
  // the multiple test, but 24 & 23 is 16, so it is refused.
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  count();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

// Frees are not counted. The deletes below all end here, aligned ones included, since glibc's free
// also takes memalign blocks.
void free(void* pointer) {
  __libc_free(pointer);
}

}  // extern "C"

void* operator new(std::size_t size) {
  return allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
  return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateAlignedOrThrow(size, alignment);
}
void operator delete(void* pointer) noexcept {
  free(pointer);
}
void operator delete[](void* pointer) noexcept {
  free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  free(pointer);
}
void operator delete(void* pointer, std::align_val_t) noexcept {
  free(pointer);
}
void operator delete[](void* pointer, std::align_val_t) noexcept {
  free(pointer);
}
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept {
  free(pointer);
}
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept {
  free(pointer);
}
