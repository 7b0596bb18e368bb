#pragma once
// One accept loop per daemon socket: each connection becomes a session task, at most 256
// live per socket (a 257th is closed at once, silently). Aborting the loop ends its sessions.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/daemon/daemon.h"
#include "daemon/session/role.h"

namespace zarv_daemon {

inline constexpr size_t MAX_SESSIONS = 256;

boost::asio::awaitable<void> accept_loop(boost::asio::local::stream_protocol::acceptor listener,
                                         daemon::Daemon::Shared daemon, Role role);

}  // namespace zarv_daemon
