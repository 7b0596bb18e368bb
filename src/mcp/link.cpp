#include "mcp/link.h"

#include <sys/socket.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/fmt.h"
#include "proto/frame.h"
#include "proto/message_frame.h"

namespace zarv_mcp {

namespace asio = boost::asio;
using zarv_proto::Reply;
using zarv_proto::Request;

namespace {

using Socket = asio::local::stream_protocol::socket;

// Shuts the writing side, then closes, however the exchange ends.
struct LinkCloser {
  Socket& s;
  ~LinkCloser() {
    boost::system::error_code ec;
    if (!s.is_open()) return;
    s.shutdown(Socket::shutdown_send, ec);
    s.close(ec);
  }
};

asio::awaitable<Answer> next_reply(Socket& s) {
  auto frame = co_await zarv_proto::read_frame(s);
  if (!frame) co_return std::unexpected(frame.error().display());
  if (!*frame) co_return std::unexpected(std::string("the daemon closed the connection"));
  auto reply = zarv_proto::reply_of(**frame);
  if (!reply) co_return std::unexpected(reply.error().display());
  co_return std::move(*reply);
}

std::string unreachable(std::string_view why) {
  return fmt::format("the zarv daemon isn't reachable ({}); the human can start it with `zarv daemon start`", why);
}

}  // namespace

asio::awaitable<Answer> agent_request(std::string socket_path, std::string principal, Request request) {
  Socket s(co_await asio::this_coro::executor);
  {
    boost::system::error_code ec;
    s.open(asio::local::stream_protocol(), ec);
    if (ec) co_return std::unexpected(unreachable(zarv_base::Error::from_errno(ec.value()).display()));
    // A path longer than a socket address holds is refused like a missing daemon.
    if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
      s.close(ec);
      co_return std::unexpected(unreachable(zarv_base::Error::from_errno(ENAMETOOLONG).display()));
    }
  }
  LinkCloser closer{s};
  {
    boost::system::error_code ec;
    co_await s.async_connect(asio::local::stream_protocol::endpoint(socket_path),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(unreachable(zarv_base::Error::from_errno(ec.value()).display()));
  }
  // Both messages leave together: a daemon that answers hello only after reading it still
  // finds the request waiting.
  Request hello = Request::Hello{1, std::move(principal)};
  auto first = zarv_proto::encode_json_frame(hello.to_json());
  if (!first) co_return std::unexpected(first.error().display());
  auto second = zarv_proto::encode_json_frame(request.to_json());
  if (!second) co_return std::unexpected(second.error().display());
  std::string both = std::move(*first) + *second;
  if (auto st = co_await zarv_proto::detail::write_all(s, both); !st) co_return std::unexpected(st.error().display());

  auto greeting = co_await next_reply(s);
  if (!greeting) co_return greeting;
  // A refused greeting (an agent name the daemon does not take) is the daemon's reply to the
  // request too: it was reached, and said why not.
  if (std::holds_alternative<Reply::Error>(greeting->value)) co_return greeting;
  if (!std::holds_alternative<Reply::Welcome>(greeting->value))
    co_return std::unexpected("unexpected greeting: " + greeting->debug());
  co_return co_await next_reply(s);
}

Requester local(std::string socket_path, std::string principal) {
  return [socket_path = std::move(socket_path), principal = std::move(principal)](Request request) {
    return agent_request(socket_path, principal, std::move(request));
  };
}

}  // namespace zarv_mcp
