// Records one RTNETLINK link dump of the current network namespace, byte for byte as the
// kernel sent it, for the replay tests: record_link_dump FILE
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_link_dump FILE\n");
    return 2;
  }
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  // The kernel picks the port id, which is read back below to check that each reply is meant for
  // this socket.
  if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    std::perror("netlink");
    return 1;
  }
  alignas(nlmsghdr) unsigned char request[64] = {};
  nlmsghdr* nlh = mnl_nlmsg_put_header(request);
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // The same number is given to `mnl_cb_run` below, which rejects messages with another sequence.
  nlh->nlmsg_seq = 1;
  static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)))->ifi_family =
      AF_UNSPEC;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
    std::perror("send");
    return 1;
  }
  std::vector<unsigned char> dump;
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buffer.data(), buffer.size());
    if (n <= 0) {
      std::perror("receive");
      return 1;
    }
    // Appended before it is parsed, so the closing NLMSG_DONE is recorded too; the replay tests
    // need it to see a finished dump.
    dump.insert(dump.end(), buffer.begin(), buffer.begin() + n);
    // Without callbacks this only checks the messages and looks for the end: it returns
    // MNL_CB_STOP at NLMSG_DONE and a higher value while more is to come.
    const int rc = mnl_cb_run(buffer.data(), n, 1, mnl_socket_get_portid(nl), nullptr, nullptr);
    if (rc <= MNL_CB_STOP) break;
  }
  mnl_socket_close(nl);
  std::FILE* out = std::fopen(argv[1], "wb");
  // `fclose` is checked as well, since buffered bytes may fail to reach the disk only then.
  if (out == nullptr || std::fwrite(dump.data(), 1, dump.size(), out) != dump.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
