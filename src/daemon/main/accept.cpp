#include "daemon/main/accept.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "daemon/core/accept_errors.h"
#include "rt/task.h"

namespace zarv_daemon {

namespace asio = boost::asio;

bool from_this_process(const asio::local::stream_protocol::socket& s) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(const_cast<asio::local::stream_protocol::socket&>(s).native_handle(), SOL_SOCKET, SO_PEERCRED,
                   &cred, &len) != 0)
    return false;
  return cred.pid == ::getpid();
}

asio::awaitable<void> accept_loop(asio::local::stream_protocol::acceptor listener, Serve serve, SessionCaps caps,
                                  std::function<bool(const asio::local::stream_protocol::socket&)> own) {
  auto ex = co_await asio::this_coro::executor;
  // Declared after the listener: the sessions are aborted first when the loop ends.
  zarv_rt::TaskSet sessions(ex);
  AcceptErrors errors;
  zarv_rt::TaskSet own_sessions(ex);
  for (;;) {
    boost::system::error_code ec;
    auto sock = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (auto line = errors.failed(AcceptErrors::Clock::now(), ec.message())) spdlog::error("accept failed: {}", *line);
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    bool mine = own && own(sock);
    auto& set = mine ? own_sessions : sessions;
    if (set.size() >= (mine ? caps.own : caps.others)) {
      sock.close(ec);
      continue;
    }
    set.spawn(serve(std::move(sock)), "session");
  }
}

}  // namespace zarv_daemon
