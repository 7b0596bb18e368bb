#include "rt/semaphore.h"

#include <boost/asio/as_tuple.hpp>

namespace zarv_rt {

Semaphore::Semaphore(std::size_t units) : available_(units) { waits_.set_on_cancel(&Semaphore::on_cancel, this); }

void Semaphore::on_cancel(void* self) { static_cast<Semaphore*>(self)->grant(); }

void Semaphore::grant() {
  // Units are handed over at wake-up, so nobody barges in before the woken waiter resumes.
  while (!closed_ && !waits_.empty() && waits_.front_want() <= available_) {
    available_ -= waits_.front_want();
    waits_.wake_one();
  }
}

void Semaphore::release(std::size_t units) {
  available_ += units;
  grant();
}

void Semaphore::close() {
  closed_ = true;
  waits_.wake_all(asio::error::shut_down);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t units) {
  if (closed_ || !waits_.empty() || available_ < units) return std::nullopt;
  available_ -= units;
  return Permit(this, units);
}

asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire(std::size_t units) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (auto p = try_acquire(units)) co_return p;
  if (closed_) co_return std::nullopt;
  auto [ec] = co_await waits_.async_wait(units, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::shut_down) co_return std::nullopt;
  if (ec) detail::throw_aborted();
  // The units are ours from here; a permit gives them back if we were cancelled meanwhile.
  Permit p(this, units);
  detail::throw_if_cancelled(cs);
  co_return std::optional<Permit>(std::move(p));
}

}  // namespace zarv_rt
