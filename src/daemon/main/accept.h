#pragma once
// One accept loop per daemon socket: each connection becomes a task of `serve`, at most 256
// live per socket (a 257th is closed at once, silently). Aborting the loop ends its sessions.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>

namespace zarv_daemon {

inline constexpr size_t MAX_SESSIONS = 256;

// The task body of one accepted connection.
using Serve = std::function<boost::asio::awaitable<void>(boost::asio::local::stream_protocol::socket)>;

boost::asio::awaitable<void> accept_loop(boost::asio::local::stream_protocol::acceptor listener, Serve serve,
                                         size_t max_sessions = MAX_SESSIONS);

}  // namespace zarv_daemon
