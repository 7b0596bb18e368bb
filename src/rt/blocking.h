#pragma once
// run_blocking: blocking work (opening a device, scanning logs) on a thread pool, awaited
// from the io thread.
//
//   int fd = co_await zarv_rt::run_blocking(pool, [path] { return ::open(path.c_str(), O_RDWR); });
//
//   // The caller may give up (cancellation); a result that comes later is disposed of:
//   int fd = co_await zarv_rt::run_blocking(pool, open_fn, [](int fd) { if (fd >= 0) ::close(fd); });
//
// `fn` runs on a pool thread: give it copies, not references to io-thread state. The caller
// resumes on its own executor with the result; an exception thrown by `fn` is rethrown there.
//
// The two-argument form ignores cancellation: the caller always gets the result. The form
// with `dispose` honours Asio per-operation cancellation: a cancelled call throws
// system_error(operation_aborted) at once, and the result that `fn` produces later is
// handed to `dispose` on the pool thread (never dropped silently). A result that was already
// on its way to the caller when the cancellation came is disposed of the same way.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zarv_rt {
namespace asio = boost::asio;

namespace detail {

// void results travel as std::monostate.
template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

struct NoDispose {
  template <class V>
  void operator()(V&&) const {}
};

template <class V, class Dispose, class Handler>
struct BlockingOp : std::enable_shared_from_this<BlockingOp<V, Dispose, Handler>> {
  enum class Phase { Running, Delivering, Abandoned };

  BlockingOp(Handler h, Dispose d, asio::thread_pool::executor_type p)
      : handler(std::move(h)), dispose(std::move(d)), pool(std::move(p)) {}

  // Pool-side state, shared with the io thread under `mutex`.
  std::mutex mutex;
  Phase phase = Phase::Running;
  // io-thread-only state.
  bool cancel_requested = false;
  std::optional<Handler> handler;
  asio::any_io_executor io;
  asio::cancellation_slot slot;
  Dispose dispose;
  asio::thread_pool::executor_type pool;

  struct CancelHandler {
    std::weak_ptr<BlockingOp> op;
    void operator()(asio::cancellation_type_t) {
      auto o = std::exchange(op, {}).lock();
      if (o) o->on_cancel();
    }
  };

  void on_cancel() {
    std::unique_lock lock(mutex);
    if (phase == Phase::Running) {
      phase = Phase::Abandoned;
      lock.unlock();
      complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
               std::nullopt, /*from_cancel_handler=*/true);
    } else if (phase == Phase::Delivering) {
      cancel_requested = true;
    }
  }

  // Pool thread, with fn's outcome.
  void produced(std::optional<V> value, std::exception_ptr error) {
    bool abandoned;
    {
      std::lock_guard lock(mutex);
      abandoned = phase == Phase::Abandoned;
      if (!abandoned) phase = Phase::Delivering;
    }
    if (abandoned) {
      if (value) dispose(std::move(*value));
      return;
    }
    asio::post(io, [self = this->shared_from_this(), value = std::move(value), error]() mutable {
      self->deliver(std::move(value), error);
    });
  }

  // io thread.
  void deliver(std::optional<V> value, std::exception_ptr error) {
    if (cancel_requested) {
      if (value)
        asio::post(pool, [self = this->shared_from_this(), v = std::move(*value)]() mutable {
          self->dispose(std::move(v));
        });
      complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
               std::nullopt, false);
      return;
    }
    complete(error, std::move(value), false);
  }

  void complete(std::exception_ptr error, std::optional<V> value, bool from_cancel_handler) {
    if (!from_cancel_handler && slot.is_connected()) slot.clear();
    asio::post(io, [h = std::move(*handler), error, value = std::move(value)]() mutable {
      std::move(h)(error, std::move(value));
    });
    handler.reset();
  }
};

template <class F, class Dispose>
auto async_run_blocking(asio::thread_pool& pool, F fn, Dispose dispose, bool cancellable) {
  using R = std::invoke_result_t<F&>;
  using V = BlockingValue<R>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<V>)>(
      [&pool, cancellable](auto handler, F fn, Dispose dispose) {
        using Op = BlockingOp<V, Dispose, decltype(handler)>;
        auto io = asio::prefer(asio::get_associated_executor(handler, asio::any_io_executor()),
                               asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op>(std::move(handler), std::move(dispose), pool.get_executor());
        op->io = std::move(io);
        op->slot = slot;
        if (cancellable && op->slot.is_connected())
          op->slot.template emplace<typename Op::CancelHandler>(typename Op::CancelHandler{op});
        else
          op->slot = {};
        asio::post(op->pool, [op, fn = std::move(fn)]() mutable {
          std::optional<V> value;
          std::exception_ptr error;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              value.emplace();
            } else {
              value.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          op->produced(std::move(value), error);
        });
      },
      asio::use_awaitable, std::move(fn), std::move(dispose));
}

}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto v = co_await detail::async_run_blocking(pool, std::move(fn), detail::NoDispose{}, false);
  if constexpr (!std::is_void_v<R>) co_return std::move(*v);
}

template <class F, class Dispose>
  requires(!std::is_void_v<std::invoke_result_t<F&>> && std::is_invocable_v<Dispose&, std::invoke_result_t<F&>>)
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn, Dispose dispose) {
  auto v = co_await detail::async_run_blocking(pool, std::move(fn), std::move(dispose), true);
  co_return std::move(*v);
}

}  // namespace zarv_rt
