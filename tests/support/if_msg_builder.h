// Builds interface-list bytes by hand, offsets written out, independent of the host encoder.
#ifndef MELVAR_TESTS_SUPPORT_IF_MSG_BUILDER_H
#define MELVAR_TESTS_SUPPORT_IF_MSG_BUILDER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace melvar::testing {

using Bytes = std::vector<unsigned char>;

template <typename T>
void put(Bytes& b, std::size_t offset, T v) {
  std::memcpy(b.data() + offset, &v, sizeof v);
}

struct IfMsg {
  std::string name = "en0";
  std::uint16_t index = 4;
  std::uint64_t received = 1000;
  std::uint64_t sent = 2000;
  std::uint8_t type = 18;
  std::uint32_t addrs = 0x10;
  int nameLength = -1;         // sdl_nlen when not the name's own length
  int length = -1;             // ifm_msglen when not the natural one
  std::uint16_t sdlIndex = 0;  // index inside the link-level address; 0: the same
  int claimedLength = -1;      // ifm_msglen written regardless of the bytes there are
};

inline Bytes ifMsg(const IfMsg& m) {
  std::size_t natural = (168 + m.name.size() + 3) & ~std::size_t{3};
  if (natural < 180) natural = 180;
  Bytes b(natural, 0);
  b[2] = 5;
  b[3] = m.type;
  put<std::uint32_t>(b, 4, m.addrs);
  put<std::uint16_t>(b, 12, m.index);
  put<std::uint64_t>(b, 96, m.received);
  put<std::uint64_t>(b, 104, m.sent);
  b[160] = 20;
  b[161] = 18;
  put<std::uint16_t>(b, 162, m.sdlIndex != 0 ? m.sdlIndex : m.index);
  b[165] = static_cast<unsigned char>(m.nameLength >= 0 ? m.nameLength : m.name.size());
  std::memcpy(b.data() + 168, m.name.data(), m.name.size());
  if (m.length >= 0) b.resize(static_cast<std::size_t>(m.length));
  if (b.size() >= 2) put<std::uint16_t>(b, 0, static_cast<std::uint16_t>(b.size()));
  if (m.claimedLength >= 0) put<std::uint16_t>(b, 0, static_cast<std::uint16_t>(m.claimedLength));
  return b;
}

// A message of another type (an address message, say) of `length` bytes.
inline Bytes otherMsg(std::uint8_t type, std::uint16_t length = 20) {
  Bytes b(length, 0);
  put<std::uint16_t>(b, 0, length);
  b[2] = 5;
  b[3] = type;
  return b;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_IF_MSG_BUILDER_H
