#pragma once
// Blocking work that may hang (a device open or close) on a thread of its own, awaited for
// at most a time limit. A hung call can then never starve the blocking pool; a result that
// arrives after the caller gave up is handed to `dispose` on that thread (a late-opened
// descriptor is closed there).
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarv_daemon::actor {

namespace asio = boost::asio;

// How a call on its own thread ended.
template <class T>
struct Timed {
  std::optional<T> value;   // set when it returned in time
  std::exception_ptr error;  // set when it threw in time
  bool timed_out() const { return !value && !error; }
};

template <class T, class F, class Dispose>
asio::awaitable<Timed<T>> on_own_thread(F fn, Dispose dispose, std::chrono::nanoseconds limit) {
  struct Shared {
    std::mutex mutex;
    bool abandoned = false;
    bool finished = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  Dispose local_dispose = dispose;
  // The thread never owns the timer: destroying it there could outlive the io_context.
  std::weak_ptr<asio::steady_timer> weak_timer = timer;
  std::thread([shared, weak_timer, ex, fn = std::move(fn), dispose = std::move(dispose)]() mutable {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    std::unique_lock lock(shared->mutex);
    if (shared->abandoned) {
      lock.unlock();
      if (value) dispose(std::move(*value));
      return;
    }
    shared->value = std::move(value);
    shared->error = error;
    shared->finished = true;
    // Posted under the lock: the waiter has not given up, so its io_context still runs.
    asio::post(ex, [weak_timer] {
      if (auto t = weak_timer.lock()) t->cancel();
    });
  }).detach();

  // Whatever happens to this coroutine (also when its task is aborted), a result that was
  // not taken is disposed of.
  struct GiveUp {
    std::shared_ptr<Shared> shared;
    Dispose* dispose;
    bool taken = false;
    ~GiveUp() {
      if (taken) return;
      std::unique_lock lock(shared->mutex);
      shared->abandoned = true;
      if (shared->finished && shared->value) {
        auto v = std::move(*shared->value);
        shared->value.reset();
        lock.unlock();
        (*dispose)(std::move(v));
      }
    }
  };
  GiveUp guard{shared, &local_dispose};
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  Timed<T> out;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->finished) {
      out.value = std::move(shared->value);
      out.error = shared->error;
      guard.taken = true;
    }
  }
  co_return out;
}

}  // namespace zarv_daemon::actor
