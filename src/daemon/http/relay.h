#pragma once
// GET /ws: the browser console's live terminal. Each WebSocket is a person's session of the
// daemon, run in-process with the WebSocket as its transport, with the console's rules on the
// way in and out: who may type, what a viewer may ask, what a caller limited to some ports may
// ask and see, and the end of the session when the caller's access is withdrawn.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "daemon/http/identify.h"
#include "daemon/http/message.h"
#include "daemon/http/state.h"
#include "proto/confinement.h"
#include "proto/request.h"

namespace zarv_daemon::http {

inline constexpr size_t WS_MESSAGE_LIMIT = 1 << 20;
// What a page is told when its request's turn is too far away.
inline constexpr std::string_view BUSY = "the web service is busy; try again shortly";

// A connection of the service, on its TCP port or on its socket.
using Stream = boost::beast::basic_stream<boost::asio::generic::stream_protocol>;
using WebSocket = boost::beast::websocket::stream<Stream>;

// Console sessions open per sign-in, so that one token (or one Tailscale login) cannot take
// every connection of the service and every session of the daemon's socket.
class ConsoleCounts : public std::enable_shared_from_this<ConsoleCounts> {
 public:
  // One open session; its end gives the place back.
  class Claim {
   public:
    Claim(std::shared_ptr<ConsoleCounts> counts, std::string key) : counts_(std::move(counts)), key_(std::move(key)) {}
    Claim(Claim&& other) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    std::shared_ptr<ConsoleCounts> counts_;
    std::string key_;
  };

  // A place for one more session of `key`, or none while it holds `limit` already.
  std::optional<Claim> claim(const std::string& key, size_t limit);
  size_t open(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, size_t, std::less<>> open_;
};

// What sessions are counted under: the token's digest, or the Tailscale login.
std::string sign_in_key(const Who& who);

// The refusal of a session beyond the sign-in's limit.
Response too_many_consoles(size_t limit);

// The client name the relay introduces itself with: "{name}@web", and " (viewer)" for a viewer.
std::string hello_client(const Who& who);

// What a console caller may send and see: a viewer only looks, a sign-in limited to some ports
// sees only those.
zarv_proto::access::Confinement web_confinement(const Who& who);

// One console session on an upgraded connection, until either side ends it.
boost::asio::awaitable<void> ws_session(std::shared_ptr<AppState> st, std::shared_ptr<WebSocket> ws, Who who);

}  // namespace zarv_daemon::http
