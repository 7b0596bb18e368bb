#include "rt/notify.h"

#include <boost/asio/as_tuple.hpp>

namespace zarv_rt {

namespace {
// Marks a wake-up from notify_waiters(): it carries no permit, so there is nothing to pass on.
const detail::error_code broadcast_wake = asio::error::would_block;
}  // namespace

void Notify::notify_one() {
  if (!waits_.wake_one()) permit_ = true;
}

void Notify::notify_waiters() { waits_.wake_all(broadcast_wake); }

asio::awaitable<void> Notify::notified() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (permit_) {
    co_await detail::yield_once(co_await asio::this_coro::executor);
    detail::throw_if_cancelled(cs);
    if (permit_) {
      permit_ = false;
      co_return;
    }
  }
  auto [ec] = co_await waits_.async_wait(0, asio::as_tuple(asio::use_awaitable));
  if (ec == broadcast_wake) {
    detail::throw_if_cancelled(cs);
    co_return;
  }
  if (ec) detail::throw_aborted();
  if (cs.cancelled() != asio::cancellation_type::none) {
    notify_one();
    detail::throw_aborted();
  }
}

}  // namespace zarv_rt
