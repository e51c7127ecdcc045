// The interface-list walk on arbitrary buffers of 0 to 64 KiB, checked against a plain reading of
// the message layout; then the whole snapshot call against a host whose answers come from the
// input (sizes, ENOMEM, other errors, a length it claims but did not write).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/boundary.h"
#include "fuzz/check.h"
#include "platform/counters/interface_counters.h"
#include "platform/host/net/interface_list.h"
#include "platform/host/services.h"

namespace {

std::uint16_t u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint32_t u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The expected outcome, byte offsets straight from the if_msghdr2 layout.
struct Expected {
  melvar_counter record;
  std::size_t nameLength;  // the name may hold NUL bytes of its own
};

int referenceWalk(const std::uint8_t* data, std::size_t total, std::vector<Expected>& out,
                  int capacity) {
  std::size_t offset = 0;
  int n = 0;
  while (total >= 4 && offset + 4 <= total) {
    const std::uint8_t* m = data + offset;
    const std::size_t len = u16(m);
    if (len < 4 || len > total - offset) return -22;
    const bool interface = m[3] == 18 && len >= 168 && (u32(m + 4) & 0x10) != 0 && m[165] >= 1 &&
                           m[165] <= 15 && 168u + m[165] <= len;
    if (interface) {
      if (n == capacity) return -84;
      melvar_counter c{};
      std::memcpy(c.name, m + 168, m[165]);
      c.index = u16(m + 12);
      c.received = u64(m + 96);
      c.sent = u64(m + 104);
      out.push_back({c, m[165]});
      ++n;
    }
    offset += len;
  }
  return n;
}

constexpr char kUntouched = '\x5a';

void walkOnce(const std::uint8_t* data, std::size_t size, int capacity) {
  // Exactly `size` bytes on the heap, so a read past them is caught.
  std::vector<std::uint8_t> buffer(data, data + size);
  std::vector<melvar_counter> records(static_cast<std::size_t>(capacity));
  if (!records.empty()) {
    std::memset(records.data(), kUntouched, records.size() * sizeof(melvar_counter));
  }
  const int got =
      melvar::platform::walkInterfaceList(buffer.data(), buffer.size(), records.data(), capacity);
  std::vector<Expected> expected;
  const int want = referenceWalk(buffer.data(), buffer.size(), expected, capacity);
  FUZZ_CHECK(got == want);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const melvar_counter& r = records[i];
    const melvar_counter& e = expected[i].record;
    const std::size_t length = expected[i].nameLength;
    FUZZ_CHECK(std::memcmp(r.name, e.name, length + 1) == 0);
    for (std::size_t k = length + 1; k < sizeof r.name; ++k) FUZZ_CHECK(r.name[k] == kUntouched);
    FUZZ_CHECK(r.index == e.index && r.received == e.received && r.sent == e.sent);
  }
  for (std::size_t i = expected.size(); i < records.size(); ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&records[i]);
    for (std::size_t k = 0; k < sizeof(melvar_counter); ++k) FUZZ_CHECK(bytes[k] == 0x5a);
  }
}

// A host that answers from a script: each call takes one control byte.
class ScriptedList : public melvar::host::InterfaceList {
 public:
  ScriptedList(const std::uint8_t* script, std::size_t scriptSize, const std::uint8_t* list,
               std::size_t listSize)
      : script_(script, script + scriptSize), list_(list, list + listSize) {}

  int sysctl(const int* name, unsigned namelen, void* oldp, std::size_t* oldlenp) override {
    FUZZ_CHECK(namelen == 6 && name[0] == 4 && name[1] == 17 && name[4] == 6 && oldlenp != nullptr);
    ++calls;
    const std::uint8_t op = next_ < script_.size() ? script_[next_++] : 0;
    if (op % 8 == 1) return fail(ENOMEM);
    if (op % 8 == 2) return fail(EIO);
    if (oldp == nullptr) {
      *oldlenp = list_.size() + (op >> 4) * 64;  // possibly more than it will write
      return 0;
    }
    if (op % 8 == 3) {  // claims the whole buffer and more, writes only part
      const std::size_t part = std::min(list_.size(), *oldlenp);
      if (part > 0) std::memcpy(oldp, list_.data(), part);
      *oldlenp = *oldlenp + 1000;
      return 0;
    }
    if (list_.size() > *oldlenp) return fail(ENOMEM);
    if (!list_.empty()) std::memcpy(oldp, list_.data(), list_.size());
    *oldlenp = list_.size();
    return 0;
  }
  int calls = 0;

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }
  std::vector<std::uint8_t> script_;
  std::vector<std::uint8_t> list_;
  std::size_t next_ = 0;
};

}  // namespace

// This process's host has nothing but the list each input scripts; the kernel is never asked.
namespace melvar::host {
const Services& systemServices() {
  static const Services none;
  return none;
}
}  // namespace melvar::host

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 64 * 1024 + 8) return 0;
  const int capacity = data[0] % 130;  // around the core's 128
  const std::size_t scriptSize = data[1] % 8;
  const bool keepBuffer = data[1] & 0x80;  // else the call starts by measuring
  data += 2;
  size -= 2;
  walkOnce(data, size, capacity);

  if (scriptSize > size) return 0;
  ScriptedList list(data, scriptSize, data + scriptSize, size - scriptSize);
  melvar::host::Services scripted;
  scripted.interfaceList = &list;
  melvar::host::ServicesOverride installed(scripted);
  if (!keepBuffer) melvar::platform::ifListCapacity = 0;
  std::vector<melvar_counter> records(static_cast<std::size_t>(capacity));
  const int got = melvar_counters(records.data(), capacity);
  FUZZ_CHECK(got <= capacity);
  FUZZ_CHECK(got >= 0 || got == -12 || got == -22 || got == -84 || got == -EIO);
  FUZZ_CHECK(list.calls <= 6);
  FUZZ_CHECK(melvar::platform::ifListCapacity == 0 ||
             melvar::platform::ifListBuffer.size() >= melvar::platform::ifListCapacity);
  return 0;
}
