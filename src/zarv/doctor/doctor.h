#pragma once
// `zarv doctor`: checks this machine's setup section by section and says what to fix.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "proto/paths.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace zarv::doctor {

// Exit status 0 when nothing needs attention, else 1. Probes the daemon, never starts it.
// With `claude_sandbox` it only prints the sandbox settings.
boost::asio::awaitable<zarv_base::Result<uint8_t>> run(zarv_proto::Paths paths, bool claude_sandbox, bool json,
                                                       boost::asio::thread_pool& blocking);

}  // namespace zarv::doctor
