#pragma once
// The daemon's time: the instant now and sleeping until an instant. The daemon uses the
// steady clock; tests use a clock they move forward, so that waiting out a limit (an open
// that hangs, a retry, an approval's life, a reload's deadline) takes no real time.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zarv_rt {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Returns true once now() has reached `at`; false, quietly, when cancelled (Asio
  // per-operation cancellation): for a task that races several waits on every wake, where
  // an exception per lost race would cost too much. Called on the io thread.
  virtual boost::asio::awaitable<bool> wait_until(Instant at) = 0;
  // The same, but a cancellation throws system_error(operation_aborted).
  boost::asio::awaitable<void> sleep_until(Instant at);

  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    Instant at = now() + std::chrono::duration_cast<Instant::duration>(d);
    co_await sleep_until(at);
  }
};

// std::chrono::steady_clock with Asio's steady timers.
std::shared_ptr<Clock> steady_clock();

}  // namespace zarv_rt
