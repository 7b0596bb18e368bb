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

// While more than this many bytes of answers wait to be written and of messages are read but
// not yet over, or this many messages are read but not yet over (a tool call is over once it
// is answered or dropped), no more input is read: a client that does not read its answers, or
// that asks for calls faster than they are answered, stops being read itself, and memory
// stays bounded. A client with this many calls in flight is read again as each one ends.
inline constexpr size_t MAX_BEHIND = 4 * 1024 * 1024;
inline constexpr size_t MAX_UNHANDLED = 64;

// Serves `handler` until the input ends; then calls in flight are dropped (no answer is sent
// for them) and it returns at once.
boost::asio::awaitable<void> serve(std::shared_ptr<const Zarv> handler, int in_fd = 0, int out_fd = 1,
                                   size_t max_line = MAX_LINE, size_t max_behind = MAX_BEHIND);

}  // namespace zarv_mcp
