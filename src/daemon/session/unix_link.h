#pragma once
// The Unix-socket transport of a session: the peer check, one reader coroutine that feeds the
// session's frame queue, and an Outbox that writes frames to the socket (shut down and closed
// when the session drops it).
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.h"
#include "daemon/actor/clock.h"
#include "daemon/session/outbox.h"

namespace zarv_daemon::session {

// The session's link over an accepted socket; nothing when the peer is another user (closed
// without a word). A frame once started must be whole within `frame_limit` on `clock`, else
// the link ends (a peer that announces a large frame and stalls would otherwise pin its
// buffer); the end comes at most a quarter of the limit later.
boost::asio::awaitable<zarv_base::Result<std::optional<Link>>> unix_link(
    boost::asio::local::stream_protocol::socket socket, Role role, std::chrono::steady_clock::duration frame_limit,
    std::shared_ptr<actor::Clock> clock);

}  // namespace zarv_daemon::session
