// The socket at the other end of a loopback TCP connection, as the kernel knows it.
//
// Linux tells a Unix socket's peer user (SO_PEERCRED) but not a TCP one's. It does know every TCP
// socket of the network namespace with the user that owns it: the peer of a loopback connection
// is the socket whose own address is the connection's remote one and whose remote address is the
// connection's own. That one socket is asked of the kernel through its socket-diagnostics
// interface (NETLINK_SOCK_DIAG, what `ss` uses), a lookup by address rather than a read of every
// socket's line in /proc/net/tcp, whose cost grows with every connection a flood leaves behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tarnwell_lib::platform {

struct PeerSocket {
  uid_t uid = 0;             // the user that owns it
  std::uint64_t unread = 0;  // bytes that reached it and its owner has not read yet
};

// The socket at the other end of the connected TCP socket `fd`; nothing when the kernel does not
// show it (a peer on another machine or in another network namespace, a peer that has closed its
// socket already).
std::optional<PeerSocket> peer_socket(int fd);

}  // namespace tarnwell_lib::platform
