#pragma once
// A clock for actors and sessions that the test moves forward (header-only: the code under
// test brings zarv_daemon).
#include <chrono>
#include <map>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/actor/clock.h"

namespace zarv_test {

namespace asio = boost::asio;

// The steady clock moved forward by the test. What the code under test waits for in real time
// (a device, its own threads) goes on as usual; a limit is reached by advance() instead of by
// sleeping it out.
class TestClock final : public zarv_daemon::actor::Clock {
 public:
  // A clock that stands still between advance() calls: for checks that something happens
  // while no time passes at all.
  struct Frozen {};
  TestClock() = default;
  explicit TestClock(Frozen) : frozen_at_(std::chrono::steady_clock::now()) {}

  zarv_daemon::actor::Instant now() const override {
    return (frozen_at_ ? *frozen_at_ : std::chrono::steady_clock::now()) + offset_;
  }
  asio::awaitable<bool> wait_until(zarv_daemon::actor::Instant at) override {
    auto cs = co_await asio::this_coro::cancellation_state;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    sleepers_.emplace(&timer, at);
    struct Leave {
      std::map<asio::steady_timer*, zarv_daemon::actor::Instant>& sleepers;
      asio::steady_timer* timer;
      ~Leave() { sleepers.erase(timer); }
    } leave{sleepers_, &timer};
    for (;;) {
      auto t = now();
      if (t >= at) co_return true;
      if (frozen_at_) timer.expires_at(zarv_daemon::actor::Instant::max());
      else timer.expires_after(at - t);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    }
  }
  // Moves the time forward by `d`; every sleeper looks at the time again.
  void advance(std::chrono::nanoseconds d) {
    offset_ += d;
    for (auto& [t, at] : sleepers_) t->cancel();
  }
  // How many waits on this clock are pending.
  size_t sleepers() const { return sleepers_.size(); }
  // Whether something sleeps until an instant more than `d` from now: the actor waits for a
  // limit of that length.
  bool sleeping_beyond(std::chrono::nanoseconds d) const {
    auto t = now();
    for (const auto& [timer, at] : sleepers_)
      if (at - t > d) return true;
    return false;
  }

 private:
  std::optional<zarv_daemon::actor::Instant> frozen_at_;
  std::chrono::nanoseconds offset_{0};
  std::map<asio::steady_timer*, zarv_daemon::actor::Instant> sleepers_;
};

// Runs every handler of `io` that is ready, and those they make ready in turn, without waiting
// for anything: with a frozen clock, all that can happen before the test moves it (or before
// other threads or peers answer).
inline void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

}  // namespace zarv_test
