#include "platform/peer_socket.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tarnwell_lib::platform {

namespace {

// Fills one end of the socket id from a socket address; false for other families.
bool put_end(const sockaddr_storage& s, __be16& port, __be32 (&address)[4]) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    port = a.sin_port;
    std::memcpy(&address[0], &a.sin_addr, sizeof a.sin_addr);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    port = a.sin6_port;
    std::memcpy(address, &a.sin6_addr, sizeof a.sin6_addr);
    return true;
  }
  return false;
}

}  // namespace

std::optional<PeerSocket> peer_socket(int fd) {
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return std::nullopt;
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return std::nullopt;
  if (ours.ss_family != theirs.ss_family) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(theirs.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The peer's own end is where this connection's remote end is, and the other way round.
  inet_diag_sockid& id = message.request.id;
  if (!put_end(theirs, id.idiag_sport, id.idiag_src) || !put_end(ours, id.idiag_dport, id.idiag_dst)) {
    return std::nullopt;
  }
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char reply[4096];
  ssize_t got = -1;
  // The kernel answers while it takes the request, so the answer is there at once.
  if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    got = ::recv(diag, reply, sizeof reply, 0);
  }
  ::close(diag);
  // One socket asked for, one message back: the socket, or an error (no such socket).
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr)) || h->nlmsg_len > static_cast<std::size_t>(got) ||
      h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // A connection already closed (TIME_WAIT) or left by its program (no inode) has no owner.
  if (found->idiag_state == TCP_TIME_WAIT || found->idiag_inode == 0) return std::nullopt;
  return PeerSocket{static_cast<uid_t>(found->idiag_uid), found->idiag_rqueue};
}

}  // namespace tarnwell_lib::platform
