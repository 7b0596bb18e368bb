#pragma once
// The MCP server on standard input and output: newline-delimited JSON-RPC messages. Standard
// output carries nothing but those messages, from one writer; logs go to standard error.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "mcp/tools.h"

namespace zarv_mcp {

// The longest message taken; a longer line is refused as it streams past, never held whole.
inline constexpr size_t MAX_LINE = 4 * 1024 * 1024;

// Serves `handler` until the input ends; then calls in flight are dropped (no answer is sent
// for them) and it returns at once.
boost::asio::awaitable<void> serve(std::shared_ptr<const Zarv> handler, int in_fd = 0, int out_fd = 1,
                                   size_t max_line = MAX_LINE);

}  // namespace zarv_mcp
