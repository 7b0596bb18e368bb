#pragma once
// Runs one parsed command line and yields its exit status or its error.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "proto/paths.h"
#include "zarv/cli.h"

namespace zarv {

namespace asio = boost::asio;

boost::asio::awaitable<zarv_base::Result<uint8_t>> dispatch(Cli cli, zarv_proto::Paths paths);

// The checks the dispatcher makes before any handler runs or anything connects: they depend
// on the command line alone. Returns the command's error, or nothing when it may run.
std::optional<zarv_base::Error> precheck(const Cli& cli);

// The error of a command whose subsystem is not part of this build yet.
zarv_base::Error not_available(const Cli& cli);

}  // namespace zarv
