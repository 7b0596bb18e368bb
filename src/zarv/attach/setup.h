#pragma once
// `zarv attach PORT`: prepares the terminal and the connection, runs the console, and puts the
// terminal back whatever happened.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "zarv/client/target.h"

namespace zarv::attach {

// Exit status 0 after the person detached; errors come back with the terminal restored.
boost::asio::awaitable<zarv_base::Result<uint8_t>> run(client::Target target, std::string port, bool read_only,
                                                       uint32_t lines);

}  // namespace zarv::attach
