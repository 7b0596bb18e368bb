/*
 * Supplies one steady clock shared by all callers, whose sleeps are Asio timers run on the
 * awaiting coroutine's own executor.
 */
#include "daemon/actor/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarv_daemon::actor {

namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(Instant at) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    // An instant already past completes without delay; a cancelled wait leaves as an exception.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace zarv_daemon::actor
