#pragma once
// The whole life of the per-user daemon: start-up in a fixed order (private directories, the
// single-instance lock, the two sockets, the daemon object, the network listeners, the accept
// loops), then signals: SIGHUP reloads, SIGTERM or SIGINT shut down in order.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.h"
#include "daemon/core/daemon.h"
#include "proto/paths.h"
#include "rt/task.h"
#include "serial/device_source.h"
#include "state/state_dir.h"

namespace zarv_daemon {

// A temporary of an interrupted whole-file write is removed at start once it is this old (a
// younger one may belong to a command writing at this moment).
inline constexpr std::chrono::seconds STALE_TEMPORARY_AGE{60};

// What the start-up hands to the main loop. Dropped without shutdown(), it detaches the
// accept loops, releases the daemon and closes the lock; the socket files stay.
struct Running {
  std::vector<zarv_rt::TaskHandle> accept_loops;  // human socket's first
  std::vector<std::filesystem::path> sockets;     // human socket first
  daemon::Daemon::Shared daemon;
  zarv_state::LockFile lock;

  Running() = default;
  Running(Running&&) = default;
  Running& operator=(Running&&) = default;
  ~Running();

  // Accept loops aborted (their sessions end without a farewell), the daemon stopped (actors
  // get 5 s in all), both socket files removed, then the lock released; the lock file stays.
  boost::asio::awaitable<void> shutdown();
};

boost::asio::awaitable<zarv_base::Result<Running>> start(zarv_proto::Paths paths,
                                                         std::shared_ptr<source::DeviceSource> source,
                                                         boost::asio::thread_pool& pool);

// Runs the daemon on the calling io context until SIGTERM or SIGINT; the first start-up
// error otherwise ("the zarv daemon is already running" is of kind AddrInUse, when another
// daemon serves the state directory). A daemon that holds the lock and serves nobody is
// shutting down: the start waits for it to end.
boost::asio::awaitable<zarv_base::Status> run(zarv_proto::Paths paths, boost::asio::thread_pool& pool);

}  // namespace zarv_daemon
