// Writes the replies of one TCP dump, as the kernel sent them, to the file named on the command
// line: the input of the reader tests.
#include <cstdio>
#include <fstream>

#include "platform/host/linux/stats/sockdiag_socket.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sockdiag_record FILE\n");
    return 2;
  }
  auto socket = melvar::host::SockDiagSocket::open();
  if (!socket) {
    std::fprintf(stderr, "sockdiag_record: no sock_diag\n");
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  socket->setDatagramTap([&](std::span<const std::uint8_t> datagram) {
    out.write(reinterpret_cast<const char*>(datagram.data()),
              static_cast<std::streamsize>(datagram.size()));
  });
  int flows = 0;
  const auto outcome = socket->dumpTcp(melvar::host::tcpStatesWithBytes(),
                                       [&](const melvar::host::FlowReport&) { ++flows; });
  std::fprintf(stderr, "sockdiag_record: %d flows, error %d, complete %d\n", flows, outcome.error,
               outcome.complete ? 1 : 0);
  return outcome.error == 0 && out ? 0 : 1;
}
