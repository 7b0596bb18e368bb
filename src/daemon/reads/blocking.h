#pragma once
// The reads' way onto the blocking pool, and their error reply.
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.h"
#include "proto/reply.h"
#include "rt/blocking.h"

namespace zarv_daemon::agent {

using zarv_proto::error;

// Runs `fn` (returning a zarv_base::Result) on the pool. A failure of `fn` comes back as its
// text, and so does a failure of the pool task itself. When the caller gives up (its client
// went away), a scan already started runs to its end and its result is dropped.
template <class F, class R = std::invoke_result_t<F&>, class T = typename R::value_type>
boost::asio::awaitable<std::expected<T, std::string>> blocking(boost::asio::thread_pool& pool, F fn) {
  try {
    auto discard = [](R&&) {};
    R r = co_await zarv_rt::run_blocking(pool, std::move(fn), std::move(discard));
    if (!r) co_return std::unexpected(r.error().display());
    co_return std::move(*r);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("log scan failed: ") + e.what());
  }
}

}  // namespace zarv_daemon::agent
