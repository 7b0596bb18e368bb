#pragma once
// Runs one parsed command line and yields its exit status or its error.
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.h"
#include "proto/paths.h"
#include "zarv/cli.h"

namespace zarv {

// `blocking` is the program's pool for blocking work (see zarv_rt::run_blocking).
boost::asio::awaitable<zarv_base::Result<uint8_t>> dispatch(Cli cli, zarv_proto::Paths paths,
                                                            boost::asio::thread_pool& blocking);

// The checks the dispatcher makes before any handler runs or anything connects: they depend
// on the command line alone. Returns the command's error, or nothing when it may run.
std::optional<zarv_base::Error> precheck(const Cli& cli);

// How many threads the program's blocking pool needs for this command line: one per core and
// more for a command that keeps many blocking jobs in flight, two for the others (each of them
// awaits one job at a time; creating and stopping threads costs more than the jobs).
size_t blocking_threads(const Cli& cli);

}  // namespace zarv
