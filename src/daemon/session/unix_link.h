#pragma once
// The Unix-socket transport of a session: the peer check, one reader coroutine that feeds the
// session's frame queue, and an Outbox that writes frames to the socket (shut down and closed
// when the session drops it).
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.h"
#include "daemon/session/outbox.h"

namespace zarv_daemon::session {

// The session's link over an accepted socket; nothing when the peer is another user (closed
// without a word).
boost::asio::awaitable<zarv_base::Result<std::optional<Link>>> unix_link(
    boost::asio::local::stream_protocol::socket socket, Role role);

}  // namespace zarv_daemon::session
