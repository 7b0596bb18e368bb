#pragma once
// Runs a test body as a coroutine on its own io_context and fails when it does not finish.
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace rt_test {
namespace asio = boost::asio;

// Like ASSERT_TRUE, for coroutine bodies.
#define CO_ASSERT_TRUE(cond)                          \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " #cond;    \
      co_return;                                      \
    }                                                 \
  } while (0)

template <class F>
void run_async(F&& body) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(done) << "the test coroutine did not finish";
  if (error) std::rethrow_exception(error);
}

// Lets every handler that is ready run (a few rounds of posts).
inline asio::awaitable<void> settle(int rounds = 8) {
  for (int i = 0; i < rounds; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// An awaitable started apart from the caller with a cancellation signal it can emit. The
// outcome is recorded when it completes.
template <class T>
struct Cancellable {
  asio::cancellation_signal signal;
  bool done = false;
  bool aborted = false;
  std::exception_ptr other_error;
  std::optional<T> value;

  void start(asio::any_io_executor ex, asio::awaitable<T> a) {
    asio::co_spawn(ex, std::move(a), asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e, T v) {
                     done = true;
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& se) {
                         if (se.code() == asio::error::operation_aborted)
                           aborted = true;
                         else
                           other_error = e;
                       } catch (...) {
                         other_error = e;
                       }
                     } else {
                       value.emplace(std::move(v));
                     }
                   }));
  }
  void cancel() { signal.emit(asio::cancellation_type::terminal); }
};

}  // namespace rt_test
