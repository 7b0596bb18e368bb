#pragma once
// GET /ws: the browser console's live terminal. The relay opens its own connection to the
// daemon's human socket and passes messages both ways, adding the console's rules: who may
// type, what a viewer may ask, what a caller limited to some ports may ask and see, and the
// end of the session when the caller's access is withdrawn.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "daemon/http/identify.h"
#include "daemon/http/state.h"
#include "proto/control.h"
#include "proto/request.h"

namespace zarv_daemon::http {

inline constexpr size_t WS_MESSAGE_LIMIT = 1 << 20;
inline constexpr size_t FRAME_CHANNEL = 256;      // daemon frames waiting for the page
inline constexpr size_t SHOWN_TICKETS_LIMIT = 4096;

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The client name the relay introduces itself with: "{name}@web", and " (viewer)" for a viewer.
std::string hello_client(const Who& who);

// The request to forward (possibly changed) or the refusal text. `open_tickets` lists the
// open approval tickets.
std::expected<zarv_proto::Request, std::string> web_request(
    const std::function<std::vector<zarv_proto::control::Ticket>()>& open_tickets, const Who& who,
    zarv_proto::Request request);

// One console session on an upgraded connection, until either side ends it.
boost::asio::awaitable<void> ws_session(std::shared_ptr<AppState> st, std::shared_ptr<WebSocket> ws, Who who);

}  // namespace zarv_daemon::http
