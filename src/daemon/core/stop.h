#pragma once
// Waiting for port actors to acknowledge their stop, all under one time limit.
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"
#include "rt/oneshot.h"

namespace zarv_daemon::daemon {

inline constexpr std::chrono::seconds STOP_LIMIT{5};

// Awaits the acknowledgements one after another until `limit` has passed in all on `clock`;
// returns the names that acknowledged (or whose actor is gone).
boost::asio::awaitable<std::set<std::string>> await_acks(
    zarv_rt::Clock& clock, std::vector<std::pair<std::string, zarv_rt::Oneshot<std::monostate>::Receiver>> acks,
    std::chrono::steady_clock::duration limit);

}  // namespace zarv_daemon::daemon
