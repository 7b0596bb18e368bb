#pragma once
// `zarv daemon run`: route the output, install the logger, hand the process to the daemon.
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.h"
#include "proto/paths.h"

namespace zarv::daemon_cmd {

// The daemon's start-up and main loop on the program's runtime (its tasks on the calling io
// context, blocking work on the pool); returns when it has shut down or failed to start.
// A failure of kind AddrInUse means another daemon holds the lock.
using DaemonMain = std::function<boost::asio::awaitable<zarv_base::Status>(
    zarv_proto::Paths, boost::asio::thread_pool& blocking)>;

// The daemon built into this program, or an empty function while it is not.
DaemonMain built_in_daemon();

// Appends standard output and standard error to `daemon.log` in the logs directory (created
// private with its missing parents). Nothing is redirected on failure.
zarv_base::Status redirect_to_log_file(const zarv_proto::Paths& paths);

// The body of `zarv daemon run [--log-file]`. Status 0 also when a daemon already runs (its
// message is printed on standard error).
boost::asio::awaitable<zarv_base::Result<uint8_t>> run_foreground(zarv_proto::Paths paths,
                                                                  bool log_file,
                                                                  DaemonMain daemon,
                                                                  boost::asio::thread_pool& blocking);

}  // namespace zarv::daemon_cmd
