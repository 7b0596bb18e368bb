#pragma once
// The MCP server on standard input and output: newline-delimited JSON-RPC messages. Standard
// output carries nothing but those messages, from one writer; logs go to standard error.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "mcp/tools.h"

namespace zarv_mcp {

// The longest message taken; a longer line is refused as it streams past, never held whole.
inline constexpr size_t MAX_LINE = 4 * 1024 * 1024;

// At most MAX_RUNNING tool calls of each kind run at once (the long ones, which may wait for a
// device, a person or a pattern, and the quick ones apart: a quick call never waits behind long
// ones); the calls read meanwhile wait their turn, and the input is read on, so that a
// cancellation reaches a call in flight at once. Up to MAX_WAITING
// calls wait; with that many, or with more than MAX_BEHIND bytes of answers waiting to be
// written and of messages read but not yet over (a tool call is over once it is answered or
// dropped), no more input is read: a client that does not read its answers, or that asks for
// calls faster than they are answered, stops being read itself, and memory stays bounded. It
// is read again as calls end and answers leave.
inline constexpr size_t MAX_BEHIND = 4 * 1024 * 1024;
inline constexpr size_t MAX_RUNNING = 64;
inline constexpr size_t MAX_WAITING = 256;

// Serves `handler` until the input ends and every request read is answered and its answer
// written; or until the client closes the output, when the calls in flight are dropped at
// once. An error when a request read was left without its answer.
boost::asio::awaitable<zarv_base::Status> serve(std::shared_ptr<const Zarv> handler, int in_fd = 0, int out_fd = 1,
                                                size_t max_line = MAX_LINE, size_t max_behind = MAX_BEHIND);

}  // namespace zarv_mcp
