#pragma once
// Who owns the other end of a loopback TCP connection. On the loopback interface both ends are
// sockets of this machine: the kernel's socket diagnostics (NETLINK_SOCK_DIAG) find the
// client's socket by its exact addresses, its local end being our peer and its remote end us,
// and tell the uid it was made by. One lookup costs the same however many sockets the machine
// has.
#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace zarv_daemon::daemon {

// The uid owning the client socket of a connection we accepted at `ours` from `peer`
// (blocking, briefly: one question to the kernel). Not found when no process holds that
// socket any more (it is closed, or only its TIME_WAIT remains, which has no owner).
zarv_base::Result<uid_t> connection_owner(const boost::asio::ip::tcp::endpoint& peer,
                                          const boost::asio::ip::tcp::endpoint& ours);

}  // namespace zarv_daemon::daemon
