#pragma once
// The request dispatcher: one decoded request that the session does not handle itself, one
// reply. It refuses kinds that belong to the session or to the other kind of caller, guards
// the remote-access requests against remote principals, and routes the rest.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/daemon/daemon.h"
#include "proto/reply.h"
#include "proto/request.h"

namespace zarv_daemon::session {

boost::asio::awaitable<zarv_proto::Reply> request(zarv_proto::Request request, daemon::Daemon::Shared daemon,
                                                  std::string principal, std::string version, bool agent);

// The refusal the dispatcher gives before any handler runs, if any (pure).
std::optional<std::string> dispatch_refusal(size_t request_index, std::string_view principal, bool agent);

}  // namespace zarv_daemon::session
