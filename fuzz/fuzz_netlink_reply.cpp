// The netlink readers behind the emulated routing socket and the interface list: a route reply
// and a link dump, each from an arbitrary received buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/check.h"
#include "platform/host/linux/net/link_dump.h"
#include "platform/host/linux/net/route_query.h"

namespace {

void onLink(const melvar::host::LinkRecord& link, void* context) {
  FUZZ_CHECK(link.nameLength >= 1 && link.nameLength < sizeof link.name);
  FUZZ_CHECK(std::strlen(link.name) == link.nameLength);
  FUZZ_CHECK(link.addressLength <= sizeof link.address);
  FUZZ_CHECK(link.index > 0);
  ++*static_cast<int*>(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  const bool anySender = data[0] & 1;
  // Received buffers are netlink-aligned; the exact size keeps reads past the end visible.
  std::vector<std::uint32_t> storage((size - 1 + 3) / 4);
  std::memcpy(storage.data(), data + 1, size - 1);
  const std::size_t length = size - 1;
  const void* buffer = storage.data();

  melvar::host::RouteAnswer answer;
  const int settled = melvar::host::readRouteReply(buffer, length, 1, anySender ? 0 : 4242, answer);
  FUZZ_CHECK(settled == 0 || settled == 1);
  if (settled == 0) FUZZ_CHECK((answer.error == 0) == (answer.oif != 0));

  int links = 0;
  const int more = melvar::host::readLinkDump(buffer, length, anySender ? 0 : 1,
                                              anySender ? 0 : 4242, onLink, &links);
  FUZZ_CHECK(more == -1 || more == 0 || more == 1);
  FUZZ_CHECK(links <= static_cast<int>(length / 16));
  return 0;
}
