#pragma once
// Replies of refused writes (with or without their journal record), the read-only test of an
// agent's trust, and running one planned transaction at the port's actor.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "daemon/actor/actor.h"
#include "daemon/core/port_handle.h"
#include "daemon/writes/plan.h"
#include "proto/control.h"
#include "proto/reply.h"

namespace zarv_daemon::txn {

using zarv_proto::Reply;
using zarv_proto::control::Context;
using zarv_proto::control::TxnResult;
using zarv_proto::control::TxnStatus;

// How long `run` waits beyond the transaction's own limit (its queue wait included).
inline constexpr std::chrono::seconds RUN_GRACE{45};

// A `txn` reply with the status, context and reason; nothing is journaled.
Reply refuse(std::string_view port, TxnStatus status, Context context, std::string_view reason);

// The journal record of a write that did not run: principal, kind, payload, decision and
// outcome, in this order, as compact JSON.
std::string refusal_record(std::string_view principal, std::string_view kind, std::string_view payload,
                           std::string_view decision, TxnStatus outcome);
// Posts one "txn" record to the port's journal (dropped when the actor is gone).
void journal(daemon::PortHandle& port, std::string detail);

// `refuse`, after posting the refusal's record to the port's journal.
Reply refused(daemon::PortHandle& port, std::string_view principal, const Plan& plan, TxnStatus status,
              Context context, std::string_view reason);

// "{agent} may only read (its trust level)" when the agent's trust on the port is read-only.
std::optional<std::string> read_only(const config::Config& config, std::string_view principal, std::string_view port);

struct RunArgs {
  std::optional<uint64_t> generation;  // none for a person
  std::string decision;
  actor::TxnKind kind;
  std::chrono::milliseconds timeout{0};
  bool agent = false;
  bool start_now = false;
};
// Submits the transaction and waits for its result (at most its timeout + `grace` on `clock`).
boost::asio::awaitable<Reply> run(daemon::PortHandle port, std::string principal, RunArgs args, zarv_rt::Clock& clock,
                                  std::chrono::milliseconds grace = RUN_GRACE);

}  // namespace zarv_daemon::txn
