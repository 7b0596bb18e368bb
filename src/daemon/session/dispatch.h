#pragma once
// The request dispatcher: one decoded request that the session does not handle itself, one
// reply. Refusals come from the request trait table; the rest goes to the caller's handler
// set (one for people, one for agents).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/actor/clock.h"
#include "daemon/core/daemon.h"
#include "daemon/session/caller.h"
#include "daemon/writes/write_road.h"
#include "proto/reply.h"
#include "proto/request.h"
#include "proto/request_traits.h"

namespace zarv_daemon::session {

// The most journal entries one `recent` request is answered with.
inline constexpr uint32_t RECENT_LIMIT = 500;

// `clock` times what waits (a `wait`'s limit); empty: the daemon's clock. `notice` tells the
// caller of an approval ticket its write waits on, when the write asks for that.
boost::asio::awaitable<zarv_proto::Reply> request(zarv_proto::Request request, daemon::Daemon::Shared daemon,
                                                  Caller caller, std::shared_ptr<actor::Clock> clock = {},
                                                  txn::TicketNotice notice = {});

// The refusal a caller gets for a kind before any handler runs, if any (pure): the other
// socket's kinds, a second hello, remote-access administration asked by a remote principal.
std::optional<std::string> refusal(const zarv_proto::RequestTraits& kind, const Caller& caller);
// The same, for the dispatcher: also the session's own kinds.
std::optional<std::string> dispatch_refusal(const zarv_proto::RequestTraits& kind, const Caller& caller);

}  // namespace zarv_daemon::session
