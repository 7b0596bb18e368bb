#pragma once
// The task that waits for a person's answer to an asked write and carries it out: it outlives
// the agent's request (which answers "pending" after a while) and leaves the outcome in the
// approvals registry for `txn_status`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/actor/actor.h"
#include "daemon/approvals/approvals.h"
#include "daemon/core/port_handle.h"
#include "daemon/writes/refuse.h"
#include "proto/control.h"
#include "rt/clock.h"
#include "rt/oneshot.h"

namespace zarv_daemon::txn {

struct WriteJob {
  zarv_daemon::approvals::Approvals::Shared approvals;
  std::string principal;
  std::string kind_name;  // the policy kind name, for the journal
  std::string payload;
  daemon::PortHandle port;
  Context context = Context::Unknown;  // of the request's status snapshot
  zarv_daemon::approvals::Key key;                 // stored when the person answers "always"
  uint64_t generation = 0;
  actor::TxnKind steps;
  std::chrono::milliseconds timeout{0};
  uint64_t ticket = 0;
  std::optional<zarv_daemon::approvals::AnswerChannel::Receiver> answer{};  // set with the ticket
  std::chrono::milliseconds grace = RUN_GRACE;
  std::shared_ptr<zarv_rt::Clock> clock = zarv_rt::steady_clock();  // the answer's and the run's limits
};

using Done = zarv_rt::Oneshot<std::monostate>;
using Outcome = zarv_rt::Oneshot<TxnResult>;

// Spawns the task on `ex`; it is never stopped early. `done` fires once the answer (or its
// absence) is known; `out` receives the final result.
void write(boost::asio::any_io_executor ex, WriteJob job, Done::Sender done, Outcome::Sender out);

// A reply as diagnostic text: `Error { message: "…" }` for an error reply.
std::string diagnostic(const Reply& reply);

}  // namespace zarv_daemon::txn
