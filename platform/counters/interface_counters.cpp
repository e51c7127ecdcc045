/*
 * Reads the kernel's interface list and turns the entries that carry a usable name into counter
 * records. A call measures the list if no buffer size is known, fetches it into a buffer kept
 * between calls, and walks the messages by their own length fields. If the list has outgrown the
 * buffer, it is measured and fetched again, up to a fixed number of attempts. The buffer and its
 * capacity are shared by all calls, so calls must not overlap.
 */
#include "platform/counters/interface_counters.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/host/net/interface_list.h"
#include "platform/host/net/route_layout.h"
#include "platform/host/services.h"

namespace melvar::platform {

std::vector<unsigned char> ifListBuffer;
// Zero means that the list must be measured before the next fetch; the buffer itself may still
// hold its old storage.
std::size_t ifListCapacity = 0;

namespace {

// Spare room for a list that grows between measuring and fetching.
constexpr std::size_t kSlack = 4096;
constexpr int kMaxReads = 3;

// Callers clear errno before the call, so a failure that sets none is reported as -EIO and not as
// a stale error.
int failedCall() {
  return errno != 0 ? -errno : -EIO;
}

// Measures the list and sizes the buffer for it; 0, or the negative result of the call.
int measure() {
  std::size_t needed = 0;
  int name[6];
  std::memcpy(name, host::kIfList2Name, sizeof name);
  errno = 0;
  if (host::services().interfaceList->sysctl(name, 6, nullptr, &needed) != 0) return failedCall();
  if (needed > SIZE_MAX - kSlack) return kNoMemory;
  try {
    ifListBuffer.resize(needed + kSlack);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  } catch (const std::length_error&) {
    return kNoMemory;
  }
  // Set only after the resize succeeded, so it never exceeds the size of the buffer.
  ifListCapacity = needed + kSlack;
  return 0;
}

// The length is tested before the later fields are read. A name of 15 bytes is the longest
// accepted, as fill adds a NUL; with the name at byte 168, a three-letter name needs a message of
// at least 171 bytes.
bool qualifies(const unsigned char* msg, std::size_t len) {
  using namespace melvar::host;
  if (msg[ifm::kType] != kRtmIfInfo2 || len < ifm::kSdlData) return false;
  if (!(loadAt<std::uint32_t>(msg, ifm::kAddrs) & kRtaIfp)) return false;
  const std::size_t nameLength = msg[ifm::kSdlNameLen];
  return nameLength >= 1 && nameLength <= 15 && ifm::kSdlData + nameLength <= len;
}

void fill(const unsigned char* msg, melvar_counter& record) {
  using namespace melvar::host;
  const std::size_t nameLength = msg[ifm::kSdlNameLen];
  std::memcpy(record.name, msg + ifm::kSdlData, nameLength);
  record.name[nameLength] = '\0';
  record.index = loadAt<std::uint16_t>(msg, ifm::kIndex);
  record.received = loadAt<std::uint64_t>(msg, ifm::kIBytes);
  record.sent = loadAt<std::uint64_t>(msg, ifm::kOBytes);
}

}  // namespace

int walkInterfaceList(const unsigned char* data, std::size_t total, melvar_counter* records,
                      int capacity) {
  if (total < 4) return 0;
  int n = 0;
  std::size_t offset = 0;
  // The offset never passes the total, so the subtraction cannot wrap. One to three bytes left at
  // the end are ignored.
  while (total - offset >= 4) {
    const unsigned char* msg = data + offset;
    const std::size_t len = host::loadAt<std::uint16_t>(msg, host::ifm::kMsgLen);
    // A length of 0 would keep the walk on the same message forever, and one past the end would
    // lead it out of the buffer.
    if (len < 4 || len > total - offset) return kInvalid;
    if (qualifies(msg, len)) {
      // Only a qualifying entry can overflow: with capacity 2, a third one gives kOverflow, but
      // other messages after the second do no harm.
      if (n >= capacity) return kOverflow;
      fill(msg, records[n]);
      ++n;
    }
    offset += len;
  }
  return n;
}

}  // namespace melvar::platform

extern "C" int melvar_counters(melvar_counter* records, int capacity) {
  namespace host = melvar::host;
  using namespace melvar::platform;
  int name[6];
  std::memcpy(name, host::kIfList2Name, sizeof name);
  for (int attempt = 0; attempt < kMaxReads; ++attempt) {
    if (ifListCapacity == 0) {
      if (const int rc = measure(); rc != 0) return rc;
    }
    std::size_t length = ifListCapacity;
    errno = 0;
    if (host::services().interfaceList->sysctl(name, 6, ifListBuffer.data(), &length) == 0) {
      // A host that claims more than it was given must not take the walk outside the buffer.
      if (length > ifListCapacity) length = ifListCapacity;
      return walkInterfaceList(ifListBuffer.data(), length, records, capacity);
    }
    if (errno != ENOMEM) return failedCall();
    // ENOMEM means the list no longer fits, so the next attempt measures afresh. Three attempts
    // make at most six sysctl calls.
    ifListCapacity = 0;
  }
  return kNoMemory;
}
