#pragma once
// /mcp: the daemon's MCP tools over streamable HTTP for agents holding an agent token. One
// cached MCP service per token; every daemon request it makes is refused once the token is
// no longer good, and giving a service up revokes everything its agent set in motion.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/daemon.h"
#include "daemon/http/identify.h"
#include "daemon/http/message.h"
#include "daemon/http/state.h"
#include "mcp/link.h"
#include "mcp/streamable.h"

namespace zarv_daemon::http {

inline constexpr size_t MAX_MCP_SERVICES = 1024;
inline constexpr std::string_view NO_LONGER_AUTHORIZED = "this credential is no longer authorized";
inline constexpr std::string_view AGENT_TOKEN_REQUIRED =
    "an agent token is required (`zarv remote token NAME --role agent`)\n";

struct CachedMcp {
  Who who;
  std::string principal;  // "{name}@http#{n}"
  std::shared_ptr<zarv_mcp::StreamableService> service;
  std::shared_ptr<daemon::Daemon> daemon;

  CachedMcp() = default;
  CachedMcp(const CachedMcp&) = delete;
  CachedMcp& operator=(const CachedMcp&) = delete;
  // Ends the service's sessions, then revokes "{principal}#{daemon pid}" in the approvals and
  // at every port.
  ~CachedMcp();
};

// Removes the services whose caller is no longer authorized.
void sweep(AppState& st);
// Sweeps at once, then every `every` of the service's clock, until cancelled.
boost::asio::awaitable<void> sweep_loop(std::shared_ptr<AppState> st, std::chrono::nanoseconds every);

// The cached services by token digest. Everything runs on the io thread; no operation on the
// map waits, so it needs no lock.
struct McpServices {
  std::map<std::string, std::unique_ptr<CachedMcp>> by_hash;
};

// A requester that refuses with NO_LONGER_AUTHORIZED before each request when the caller is
// no longer authorized, and abandons a request in flight within about a second of that.
zarv_mcp::Requester guarded(Who who, zarv_mcp::Requester inner, Gate gate, StopReceiver stop,
                            std::shared_ptr<zarv_rt::Clock> clock);

// Every request to /mcp.
boost::asio::awaitable<zarv_mcp::HttpResponse> mcp(std::shared_ptr<AppState> st, Headers headers,
                                                   zarv_mcp::HttpRequest request);

}  // namespace zarv_daemon::http
