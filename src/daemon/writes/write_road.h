#pragma once
// The write road: exec, send and reset. A person's write runs at once; an agent's write
// passes a fixed order of checks, is judged by the policy under the agent's trust, and then
// runs, is refused (and journaled), or waits for a person's answer on an approval ticket.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/actor/actor.h"
#include "daemon/approvals/approvals.h"
#include "daemon/approvals/desktop.h"
#include "daemon/writes/approval_task.h"
#include "daemon/writes/deps.h"
#include "daemon/writes/plan.h"
#include "daemon/writes/refuse.h"
#include "policy/policy.h"
#include "proto/request.h"

namespace zarv_daemon::txn {

// How long an agent's request waits for a person before it answers "pending".
inline constexpr std::chrono::milliseconds ANSWER_WAIT{60000};

// Tells the client of the request, before its answer, that the write waits on this ticket.
using TicketNotice = std::function<boost::asio::awaitable<void>(const zarv_proto::control::Ticket&)>;

// `notice` is used when the request asks for it (its `ticket_notice`).
boost::asio::awaitable<Reply> handle_write(zarv_proto::Request request, WriteDeps deps, std::string principal,
                                           bool agent, TicketNotice notice = {});

// A refusal before the policy is asked.
struct Refusal {
  TxnStatus status = TxnStatus::Denied;
  std::string reason;
  bool operator==(const Refusal&) const = default;
};

// Freeze, mode, loan, state and login prompt, in this order, on one status snapshot (pure).
std::optional<Refusal> gate(const actor::Status& status, bool daemon_frozen, std::string_view principal,
                            zarv_policy::Kind kind);

// The verdict after a delegation, a standing "always" grant (asked only while the action is
// still ask) and the port's rule for writes nobody is attached to approve (pure apart from
// `always`).
struct Settled {
  zarv_policy::Verdict verdict;
  std::optional<Refusal> refusal;  // set: refuse instead
};
Settled settle(zarv_policy::Verdict verdict, bool delegated, const std::function<bool()>& always, bool attached,
               zarv_policy::Unattended unattended);

// The approval road of an asked write: opens the ticket, notifies a person who is not at a
// console (`notify`), starts the waiting task and waits `wait` for the answer.
struct Ask {
  zarv_daemon::approvals::Approvals::Shared approvals;
  zarv_daemon::approvals::Desktop* desktop = nullptr;
  bool notify = false;
  WriteJob job;  // everything but the ticket and the answer
  std::chrono::milliseconds wait = ANSWER_WAIT;
  TicketNotice notice = nullptr;  // when set: told of the ticket as soon as it is open
};
boost::asio::awaitable<Reply> ask_human(Ask ask);

}  // namespace zarv_daemon::txn
