#pragma once
// `--host` for commands that run whole on the other machine: the same command line there.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "proto/paths.h"

namespace zarv {

// The arguments to run there: `--host H` and `--host=H` left out before a "--" argument,
// everything from "--" on kept as it is.
std::vector<std::string> without_host(const std::vector<std::string>& args);

// Runs `args` (this process's arguments after the program name) on `host` through ssh with
// the standard streams inherited; returns ssh's exit status (1 when a signal ended it).
boost::asio::awaitable<zarv_base::Result<uint8_t>> over_ssh(zarv_proto::Paths paths, std::string host,
                                                            std::vector<std::string> args);

// This process's arguments after the program name.
std::vector<std::string> own_arguments();

}  // namespace zarv
