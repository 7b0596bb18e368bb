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
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/actor/clock.h"
#include "rt/notify.h"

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
asio::awaitable<Timed<T>> on_own_thread(Clock& clock, F fn, Dispose dispose, std::chrono::nanoseconds limit) {
  struct Shared {
    std::mutex mutex;
    bool abandoned = false;
    bool finished = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  Instant deadline = clock.now() + std::chrono::duration_cast<Instant::duration>(limit);
  auto finished = std::make_shared<zarv_rt::Notify>();
  Dispose local_dispose = dispose;
  // The thread never owns the wake-up: destroying it there could outlive the io_context.
  std::weak_ptr<zarv_rt::Notify> weak_finished = finished;
  std::thread([shared, weak_finished, ex, fn = std::move(fn), dispose = std::move(dispose)]() mutable {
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
    asio::post(ex, [weak_finished] {
      if (auto f = weak_finished.lock()) f->notify_one();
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
  try {
    using namespace asio::experimental::awaitable_operators;
    co_await (clock.sleep_until(deadline) || finished->notified());
  } catch (const std::exception&) {
    // Cut short (the task aborted): what has come so far is the outcome.
  }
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
