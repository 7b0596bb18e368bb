/*
 * Answers /mcp by finding or building one service per agent token and handing the request to it.
 * The daemon calls of that service pass through guarded to a LocalAgent acting under the service's
 * own principal. Authority is checked when a request arrives, before each daemon call and while
 * that call runs, and sweep drops services left idle after their token stopped holding. Destroying
 * a map entry cancels its service and revokes its principal, so erasing is the whole clean-up.
 */
#include "daemon/http/mcp_endpoint.h"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/session/local_agent.h"
#include "mcp/tools.h"

namespace zarv_daemon::http {

namespace asio = boost::asio;

CachedMcp::~CachedMcp() {
  if (service) service->cancel();
  // An entry destroyed before it was given a daemon has nothing to revoke.
  if (!daemon) return;
  // Principal "bot@http#7" in process 4312 is revoked as "bot@http#7#4312".
  std::string p = principal + "#" + std::to_string(::getpid());
  if (auto approvals = daemon->approvals()) approvals->revoke_principal(p);
  for (auto& h : daemon->handles()) h.tx.send(actor::ActorMsg{actor::ActorMsg::Revoke{p}});
}

namespace {

// The parameters are taken by value so that they live in the coroutine's own frame; references
// could dangle once the requester that started it is gone.
asio::awaitable<zarv_mcp::Answer> guarded_call(Who who, zarv_mcp::Requester inner, Gate gate, StopReceiver stop,
                                              std::shared_ptr<zarv_rt::Clock> clock, zarv_proto::Request request) {
  using namespace asio::experimental::awaitable_operators;
  if (!authorized(gate, who)) co_return std::unexpected(std::string(NO_LONGER_AUTHORIZED));
  // Whichever side finishes first cancels the other: index 0 is the daemon's answer, index 1 means
  // the authority was lost while the call was running.
  auto r = co_await (inner(std::move(request)) || revoked(gate, who, std::move(stop), *clock));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::unexpected(std::string(NO_LONGER_AUTHORIZED));
}

zarv_mcp::HttpResponse refusal(unsigned status, std::string_view text) {
  zarv_mcp::HttpResponse r;
  r.status = status;
  if (!text.empty()) r.headers.emplace_back("Content-Type", std::string(TEXT_PLAIN));
  r.body = std::string(text);
  return r;
}

}  // namespace

void sweep(AppState& st) {
  if (st.mcp->by_hash.empty()) return;
  // The marker and the token file are looked at once per pass, however many services.
  Standing at = standing(st.gate);
  // If the token file or the clock cannot be read, no service passes and this pass empties the
  // map.
  std::erase_if(st.mcp->by_hash, [&](const auto& e) { return !authorized(st.gate, e.second->who, at); });
}

asio::awaitable<void> sweep_loop(std::shared_ptr<AppState> st, std::chrono::nanoseconds every) {
  for (;;) {
    sweep(*st);
    // The interval is counted from the end of a sweep, so slow sweeps do not pile up.
    auto at = st->clock->now() + std::chrono::duration_cast<zarv_rt::Instant::duration>(every);
    if (!co_await st->clock->wait_until(at)) co_return;
  }
}

zarv_mcp::Requester guarded(Who who, zarv_mcp::Requester inner, Gate gate, StopReceiver stop,
                            std::shared_ptr<zarv_rt::Clock> clock) {
  // The lambda is not mutable, so each call copies the captures and the requester can be used
  // again while earlier calls still run.
  return [who = std::move(who), inner = std::move(inner), gate = std::move(gate), stop = std::move(stop),
          clock = std::move(clock)](zarv_proto::Request request) {
    return guarded_call(who, inner, gate, stop, clock, std::move(request));
  };
}

asio::awaitable<zarv_mcp::HttpResponse> mcp(std::shared_ptr<AppState> st, Headers headers,
                                            zarv_mcp::HttpRequest request) {
  if (!same_origin(headers, st->gate.via_socket)) co_return refusal(403, "cross-origin MCP refused");
  auto who = identify(st->gate, headers);
  if (!who || who->role != Role::Agent || !who->token) {
    zarv_mcp::HttpResponse r = refusal(401, AGENT_TOKEN_REQUIRED);
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    co_return r;
  }
  auto& map = st->mcp->by_hash;
  const std::string key = who->token->hash;
  auto it = map.find(key);
  // The whole identity is compared, not just the hash: a service built for other ports would keep
  // its old port_scope.
  if (it != map.end() && !(it->second->who == *who)) {
    map.erase(it);  // the stored entry changed: the old service is given up
    it = map.end();
  }
  if (it == map.end()) {
    // The limit is tested after the erase above, so replacing a token's own service works even
    // when the map is full.
    if (map.size() >= MAX_MCP_SERVICES) co_return refusal(503, "");
    auto entry = std::make_unique<CachedMcp>();
    entry->who = who->clone();
    // A fresh number per service keeps a late revocation of the old principal from hitting its
    // successor.
    entry->principal = who->name + "@http#" + std::to_string(st->principals->next());
    entry->daemon = st->daemon;
    // The agent handlers answer in this process, as they would on the agent socket.
    auto agent = std::make_shared<const session::LocalAgent>(st->daemon, entry->principal);
    zarv_mcp::Requester inner = [agent](zarv_proto::Request r) { return agent->call(std::move(r)); };
    auto requester = guarded(who->clone(), std::move(inner), st->gate, st->stop, st->clock);
    zarv_mcp::ZarvOptions options;
    options.port_scope = who->ports;
    options.read_only = false;
    options.ticker = zarv_mcp::every_five_seconds(st->clock);
    // Each MCP session gets its own handler; all of them share the guarded requester.
    entry->service = std::make_shared<zarv_mcp::StreamableService>(
        st->daemon->executor(), [requester, options] { return std::make_shared<const zarv_mcp::Zarv>(requester, options); });
    it = map.emplace(key, std::move(entry)).first;
  }
  // The shared pointer is copied before waiting, because a sweep or another request may erase the
  // map entry meanwhile and leave the iterator invalid.
  auto service = it->second->service;
  co_return co_await service->handle(std::move(request));
}

}  // namespace zarv_daemon::http
