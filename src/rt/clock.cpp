/*
 * Implements the real clock on Asio timers. A cancelled wait comes back as false from wait_until,
 * and the shared sleep_until turns that false into an exception, so a derived clock supplies only
 * now and the quiet wait.
 */
#include "rt/clock.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zarv_rt {

namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<bool> wait_until(Instant at) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    boost::system::error_code ec;
    // redirect_error puts a cancellation into ec instead of throwing; an instant already past
    // completes without waiting.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !ec;
  }
};

}  // namespace

boost::asio::awaitable<void> Clock::sleep_until(Instant at) {
  bool reached = co_await wait_until(at);
  if (!reached) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace zarv_rt
