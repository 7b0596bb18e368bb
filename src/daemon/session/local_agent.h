#pragma once
// An agent inside the daemon's own process (the HTTP MCP endpoint): its requests go straight to
// the agent handlers, answered as a fresh connection on the agent socket would answer them (the
// same hello rules, principal, refusals and revocation), with no socket and no hello on the wire.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/daemon.h"
#include "daemon/session/caller.h"
#include "proto/reply.h"
#include "proto/request.h"

namespace zarv_daemon::session {

// The reply, or the text a client of the socket would have been left with.
using LocalAnswer = std::expected<zarv_proto::Reply, std::string>;

// What a client is left with when the daemon ends its connection without a reply.
inline constexpr std::string_view CONNECTION_CLOSED = "the daemon closed the connection";

class LocalAgent {
 public:
  // An agent that says hello as `client`.
  LocalAgent(daemon::Daemon::Shared daemon, std::string_view client);

  const Caller& caller() const { return caller_; }

  // One request. It is decoded from its JSON first, so that it meets the checks and texts of
  // the wire. A refused hello answers every request with its refusal; a revoked agent gets
  // CONNECTION_CLOSED, as its connection would end.
  boost::asio::awaitable<LocalAnswer> call(zarv_proto::Request request) const;

 private:
  daemon::Daemon::Shared daemon_;
  std::optional<std::string> hello_refused_;
  Caller caller_;
};

}  // namespace zarv_daemon::session
