/*
 * Carries an asked write from the person's answer to a stored result. The detached task learns how
 * its ticket ended, fires `done` to release the requester from its limited wait, then either
 * journals a refusal or hands the steps to `run`. The result goes into the approvals registry
 * before it goes out on the channel, so a requester that already left with "pending" can still
 * fetch it by ticket.
 */
#include "daemon/writes/approval_task.h"

#include "base/utf8.h"
#include "rt/task.h"

namespace zarv_daemon::txn {

namespace asio = boost::asio;
using approvals::DecisionAnswer;
using approvals::SecretAnswer;
using zarv_proto::control::Decision;

namespace {

constexpr std::string_view NO_ANSWER = "no answer from the human in time";

TxnResult denied_and_recorded(WriteJob& job, const std::string& reason) {
  journal(job.port, refusal_record(job.principal, job.kind_name, job.payload, reason, TxnStatus::Denied));
  return TxnResult::make(job.port.name, TxnStatus::Denied, job.context).with_reason(reason);
}

asio::awaitable<TxnResult> carry_out(WriteJob& job, Done::Sender& done) {
  std::optional<approvals::Answer> answer = co_await job.answer->recv();
  // Fired before the run: the requester's limit covers only the person's thinking time, so a slow
  // transaction after a quick yes isn't reported as "pending".
  done.send(std::monostate{});
  if (!answer) {
    // Closed unanswered: by its time running out, or at once by a change that voided it.
    auto why = job.approvals->withdrawn(job.ticket);
    co_return denied_and_recorded(job, why ? approvals::withdrawn_text(*why) : std::string(NO_ANSWER));
  }
  if (std::holds_alternative<SecretAnswer>(*answer))
    co_return TxnResult::make(job.port.name, TxnStatus::Error, job.context).with_reason("unexpected answer");
  auto& decided = std::get<DecisionAnswer>(*answer);
  if (decided.decision == Decision::Deny) co_return denied_and_recorded(job, decided.principal + " said no");
  // Stored before the run starts, so an identical write judged while this one is running already
  // finds the grant.
  if (decided.decision == Decision::Always) job.approvals->remember(job.key);

  RunArgs args;
  // The generation is that of the snapshot the write was judged on, not the port's present one.
  args.generation = job.generation;
  args.decision = "approved by " + decided.principal;
  args.kind = std::move(job.steps);
  args.timeout = job.timeout;
  args.agent = true;
  args.start_now = false;
  Reply reply = co_await run(job.port, job.principal, std::move(args), *job.clock, job.grace);
  if (auto* txn = std::get_if<Reply::Txn>(&reply.value)) co_return std::move(txn->result);
  co_return TxnResult::make(job.port.name, TxnStatus::Error, job.context).with_reason(diagnostic(reply));
}

}  // namespace

std::string diagnostic(const Reply& reply) {
  if (const auto* e = std::get_if<Reply::Error>(&reply.value)) return "Error { message: " + zarv_base::debug_quote(e->message) + " }";
  return reply.to_json();
}

void write(asio::any_io_executor ex, WriteJob job, Done::Sender done, Outcome::Sender out) {
  // Job and senders are coroutine parameters and so live in the task's frame; lambda captures
  // would be gone once `write` returns.
  auto task = [](WriteJob job, Done::Sender done, Outcome::Sender out) -> asio::awaitable<void> {
    TxnResult result = co_await carry_out(job, done);
    // Set before the result is stored, so the registry's copy and the sent one both carry the
    // ticket.
    result.ticket = job.ticket;
    job.approvals->set_result(job.ticket, result);
    out.send(std::move(result));
  };
  zarv_rt::spawn(ex, task(std::move(job), std::move(done), std::move(out)), "approved write").detach();
}

}  // namespace zarv_daemon::txn
