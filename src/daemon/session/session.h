#pragma once
// One client connection on a daemon socket: peer check, hello and welcome, then requests one
// at a time, and for people a port's live output and the daemon's events.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.h"
#include "daemon/actor/clock.h"
#include "daemon/core/daemon.h"
#include "daemon/session/feed.h"
#include "daemon/session/outbox.h"
#include "daemon/session/role.h"

namespace zarv_daemon::session {

// How long a session waits on its client for the hello after connecting, and how often a
// watching client's overview is looked at. (A person's input waits for the port as long as it
// takes: the port answers, or refuses it and says so, itself.)
struct SessionLimits {
  std::chrono::steady_clock::duration hello = std::chrono::seconds(10);
  std::chrono::steady_clock::duration tick = std::chrono::milliseconds(250);
  FanOut fan_out{};  // what the consoles of a port are sent together at most
};

// The session's time: the daemon's sessions run on the steady clock with the default limits;
// tests move a clock of their own forward instead of waiting.
struct SessionDeps {
  std::shared_ptr<actor::Clock> clock = actor::steady_clock();
  SessionLimits limits;
};

// The task body of one connection; a session that ends with an error logs it at debug level.
boost::asio::awaitable<void> serve(boost::asio::local::stream_protocol::socket socket, daemon::Daemon::Shared daemon,
                                   Role role);

boost::asio::awaitable<zarv_base::Status> session(boost::asio::local::stream_protocol::socket socket,
                                                  daemon::Daemon::Shared daemon, Role role);
boost::asio::awaitable<zarv_base::Status> session(boost::asio::local::stream_protocol::socket socket,
                                                  daemon::Daemon::Shared daemon, Role role, SessionDeps deps);
// The same over any transport that hands over the session's two ends (the peer's identity
// already checked).
boost::asio::awaitable<zarv_base::Status> session(Link link, daemon::Daemon::Shared daemon, Role role);
boost::asio::awaitable<zarv_base::Status> session(Link link, daemon::Daemon::Shared daemon, Role role,
                                                  SessionDeps deps);

}  // namespace zarv_daemon::session
