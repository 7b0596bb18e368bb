#pragma once
// The RFC 2217 listeners: one TCP listener per `[remote] rfc2217` entry, each serving at most
// 32 clients of its port at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "daemon/core/daemon.h"
#include "daemon/core/listeners.h"
#include "rt/task.h"

namespace zarv_daemon::rfc2217 {

using boost::asio::ip::tcp;

inline constexpr std::size_t MAX_SESSIONS = 32;
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};  // after a failed accept
// Another user's connections refused by one listener: the first is logged, then at most one
// line per window.
inline constexpr std::chrono::seconds REFUSAL_LOG_WINDOW{60};

// Keepalive on an accepted connection: a client that vanished without closing (cable
// pulled, laptop asleep) is noticed while the port is quiet, and its loan goes back. Probes
// start after 30 s of silence, 3 of them 10 s apart.
inline constexpr int KEEPALIVE_IDLE_S = 30;
inline constexpr int KEEPALIVE_INTERVAL_S = 10;
inline constexpr int KEEPALIVE_PROBES = 3;
zarv_base::Status keep_alive(tcp::socket& socket);

// Runs one accepted client to its end.
using ServeOne = std::function<boost::asio::awaitable<zarv_base::Status>(tcp::socket, tcp::endpoint)>;

// Accepts clients of port `name` until aborted; aborting it ends every session it started.
boost::asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::string name, ServeOne serve_one);

// Binds address:port, logs "rfc2217 listening" and starts the accept loop for the named
// port; the bind's error otherwise.
zarv_base::Result<zarv_rt::TaskHandle> listen(std::shared_ptr<daemon::Daemon> d, std::string name,
                                              std::string address, uint16_t port);

// The hook the daemon's listener table calls.
decltype(daemon::Listeners::rfc2217) listener();

}  // namespace zarv_daemon::rfc2217
