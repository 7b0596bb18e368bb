#pragma once
// Who owns the other end of a loopback TCP connection. On the loopback interface both ends
// are sockets of this machine, listed in /proc/net/tcp (or tcp6) with their owner's uid: the
// client's socket is the one whose local end is our peer and whose remote end is us.
#include <sys/types.h>

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace zarv_daemon::rfc2217 {

// The uid of the socket in a /proc/net/tcp{,6} table whose local end is `local` and whose
// remote end is `remote`; none when no line matches.
std::optional<uid_t> owner_in_table(std::string_view table, const boost::asio::ip::tcp::endpoint& local,
                                    const boost::asio::ip::tcp::endpoint& remote);

// The uid owning the client socket of a connection we accepted at `ours` from `peer`
// (blocking: reads the kernel's socket table). Not found when the client is gone.
zarv_base::Result<uid_t> connection_owner(const boost::asio::ip::tcp::endpoint& peer,
                                          const boost::asio::ip::tcp::endpoint& ours);

}  // namespace zarv_daemon::rfc2217
