#pragma once
// Reading a frame from a peer that may stall in the middle of one.
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "proto/frame.h"

namespace zarv_proto {

// As read_frame, but a frame once started (its first byte arrived) must be whole within
// `limit`, else this fails with TimedOut "frame not completed within {} s": a peer that
// announces a frame and stops sending would otherwise hold its buffer for good. Waiting for
// the first byte has no limit. The stream is unusable after a timeout (the frame was cut).
//
// `sleep(limit)` is an awaitable that ends once the limit has passed (cancellable); the
// overload without it uses a steady timer. Tests pass their own to decide when time is up.
template <class Stream, class Sleep>
boost::asio::awaitable<zarv_base::Result<std::optional<Frame>>> read_frame_within(
    Stream& stream, std::chrono::steady_clock::duration limit, Sleep sleep) {
  using namespace boost::asio::experimental::awaitable_operators;
  unsigned char len_bytes[4];
  auto first = co_await detail::read_exact(stream, reinterpret_cast<char*>(len_bytes), 1);
  if (!first) {
    if (first.error().kind() == zarv_base::ErrorKind::UnexpectedEof) co_return std::optional<Frame>{};
    co_return std::unexpected(std::move(first.error()));
  }
  auto got = co_await (detail::read_frame_rest(stream, len_bytes, 1) || sleep(limit));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  co_return zarv_base::fail(zarv_base::ErrorKind::TimedOut,
                            fmt::format("frame not completed within {:g} s", static_cast<double>(ms) / 1000));
}

template <class Stream>
boost::asio::awaitable<zarv_base::Result<std::optional<Frame>>> read_frame_within(
    Stream& stream, std::chrono::steady_clock::duration limit) {
  auto steady = [](std::chrono::steady_clock::duration d) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  co_return co_await read_frame_within(stream, limit, steady);
}

}  // namespace zarv_proto
