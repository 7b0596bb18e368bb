#pragma once
// The MCP server's way to a daemon: one request in, the daemon's reply or an error text out.
// `local` speaks to the daemon of this machine on its agent socket, one fresh connection per
// request, never starting the daemon.
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/reply.h"
#include "proto/request.h"

namespace zarv_mcp {

using Answer = std::expected<zarv_proto::Reply, std::string>;
using Requester = std::function<boost::asio::awaitable<Answer>(zarv_proto::Request)>;

// One exchange: connect, hello (with `principal` as the client name) and the request written
// at once, the greeting checked, the second reply returned; a greeting refused with an error
// reply is returned as the reply. The connection is closed on every
// way out, also when the caller's task is aborted.
boost::asio::awaitable<Answer> agent_request(std::string socket_path, std::string principal,
                                             zarv_proto::Request request);

// A requester that runs agent_request for every call. Making it opens nothing.
Requester local(std::string socket_path, std::string principal);

}  // namespace zarv_mcp
