#pragma once
// Reads of a port's recording that never touch the device: `tail` (the last lines), `read`
// (forward, page by page), `search` (the newest matching lines with context), `wait` (until a
// matching line shows up) and `timeline` (several ports merged by time). Every scan of a log
// runs on the blocking pool.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/regex.h"
#include "daemon/actor/clock.h"
#include "daemon/core/port_lookup.h"
#include "proto/reply.h"
#include "proto/request.h"

namespace boost::asio {
class thread_pool;
}

namespace zarv_daemon::agent {

// What the reads use of the daemon: its port table and the blocking pool. The caller keeps
// both alive until the read has answered. A wait's time limit runs on `clock` (empty: the
// steady clock).
struct ReadDeps {
  daemon::PortLookup& ports;
  boost::asio::thread_pool& pool;
  std::shared_ptr<actor::Clock> clock = {};
  // The least time from one start of a port's wait passes to the next (none: each head
  // change is passed over as soon as the pass before is done).
  std::chrono::nanoseconds wait_spacing{0};
};

// The expressions an agent's replies are masked with. An agent's pattern is matched against
// a line as masked by them, so that probing with patterns cannot find what a reply hides.
// People's reads leave both empty and see the recorded text.
struct Masks {
  std::function<std::vector<zarv_base::Regex>(std::string_view port)> port;
  std::function<std::vector<zarv_base::Regex>()> all;  // of every port, for a timeline
};

boost::asio::awaitable<zarv_proto::Reply> tail(zarv_proto::Request::Tail req, ReadDeps deps);
boost::asio::awaitable<zarv_proto::Reply> read(zarv_proto::Request::Read req, ReadDeps deps);
boost::asio::awaitable<zarv_proto::Reply> search(zarv_proto::Request::Search req, ReadDeps deps, Masks masks);
boost::asio::awaitable<zarv_proto::Reply> wait(zarv_proto::Request::Wait req, ReadDeps deps, Masks masks);
boost::asio::awaitable<zarv_proto::Reply> timeline(zarv_proto::Request::Timeline req, ReadDeps deps, Masks masks);

}  // namespace zarv_daemon::agent
