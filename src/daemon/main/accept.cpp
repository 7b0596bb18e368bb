/*
 * Accepts connections one at a time in a coroutine and starts each as a task in a set that the
 * coroutine owns. A failed accept is reported as the error filter decides and tried again after a
 * pause, while a cancelled one ends the loop.
 */
#include "daemon/main/accept.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "daemon/core/accept_errors.h"
#include "rt/task.h"

namespace zarv_daemon {

namespace asio = boost::asio;

asio::awaitable<void> accept_loop(asio::local::stream_protocol::acceptor listener, Serve serve, size_t max_sessions) {
  auto ex = co_await asio::this_coro::executor;
  // Declared after the listener: the sessions are aborted first when the loop ends.
  zarv_rt::TaskSet sessions(ex);
  AcceptErrors errors;
  for (;;) {
    boost::system::error_code ec;
    auto sock = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (auto line = errors.failed(AcceptErrors::Clock::now(), ec.message())) spdlog::error("accept failed: {}", *line);
      // A lasting failure, such as having no free descriptors, would otherwise repeat at once and
      // keep the thread busy.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (sessions.size() >= max_sessions) {
      sock.close(ec);
      continue;
    }
    sessions.spawn(serve(std::move(sock)), "session");
  }
}

}  // namespace zarv_daemon
