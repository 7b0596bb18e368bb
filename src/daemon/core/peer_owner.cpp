#include "daemon/core/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zarv_daemon::daemon {

namespace {

using boost::asio::ip::tcp;
using zarv_base::ErrorKind;
using zarv_base::fail;

constexpr uint8_t STATE_LISTEN = 10;  // the kernel's TCP_LISTEN

// An IPv4 address, also when written as an IPv4-mapped IPv6 one.
std::optional<boost::asio::ip::address_v4> as_v4(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

void put_address(__be32 (&out)[4], const boost::asio::ip::address& a, bool v4) {
  if (v4) {
    auto bytes = as_v4(a)->to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    auto bytes = a.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

zarv_base::Result<uid_t> connection_owner(const tcp::endpoint& peer, const tcp::endpoint& ours) {
  // A connection between IPv4 ends (mapped or not) is found among IPv4 sockets, whichever
  // family the client's socket has.
  bool v4 = as_v4(peer.address()) && as_v4(ours.address());
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(peer.port());
  ask.req.id.idiag_dport = htons(ours.port());
  put_address(ask.req.id.idiag_src, peer.address(), v4);
  put_address(ask.req.id.idiag_dst, ours.address(), v4);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return zarv_base::fail_errno(errno);
  // The kernel answers while the question is sent; the limit only guards against surprises.
  timeval limit{1, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(s.fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return zarv_base::fail_errno(errno);

  alignas(nlmsghdr) std::array<char, 8192> buf;
  ssize_t n;
  do {
    n = ::recv(s.fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return zarv_base::fail_errno(errno);
  auto gone = [] { return fail(ErrorKind::NotFound, "the connecting socket is gone"); };
  size_t left = static_cast<size_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) return gone();
      return zarv_base::fail_errno(err);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The lookup falls back to a listening socket on the peer's port; and a socket no process
    // holds (closed, TIME_WAIT) reports uid 0 and inode 0: neither is the client.
    if (m->idiag_state == STATE_LISTEN || m->idiag_inode == 0 || m->id.idiag_sport != htons(peer.port()) ||
        m->id.idiag_dport != htons(ours.port()))
      return gone();
    return static_cast<uid_t>(m->idiag_uid);
  }
  return fail(ErrorKind::Other, "no answer from the kernel's socket diagnostics");
}

}  // namespace zarv_daemon::daemon
