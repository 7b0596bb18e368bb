#pragma once
// One accept loop per daemon socket: each connection becomes a task of `serve`, at most 256
// live per socket (a 257th is closed at once, silently). Connections the daemon makes to
// itself (the web console's relays, /mcp's requests) count apart, in a budget of their own,
// so that web callers can never take the places of the clients on this machine. Aborting the
// loop ends its sessions.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>

namespace zarv_daemon {

inline constexpr size_t MAX_SESSIONS = 256;

// The task body of one accepted connection.
using Serve = std::function<boost::asio::awaitable<void>(boost::asio::local::stream_protocol::socket)>;

struct SessionCaps {
  size_t others = MAX_SESSIONS;  // clients of other processes
  size_t own = MAX_SESSIONS;     // connections from this very process
};

// Whether the peer of an accepted connection is this process.
bool from_this_process(const boost::asio::local::stream_protocol::socket& s);

boost::asio::awaitable<void> accept_loop(boost::asio::local::stream_protocol::acceptor listener, Serve serve,
                                         SessionCaps caps = {},
                                         std::function<bool(const boost::asio::local::stream_protocol::socket&)> own =
                                             from_this_process);

}  // namespace zarv_daemon
