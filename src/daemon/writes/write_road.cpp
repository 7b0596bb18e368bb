/*
 * Takes a write request from plan to reply. A person's write goes straight to `run`; an agent's
 * must pass the revocation test, `gate`, the checks on the port's settings and the rate charge
 * before the policy judges it and `settle` adjusts the verdict. Gate, policy context, floor test
 * and approval key use one status snapshot, so they describe the same moment. A write left at ask
 * moves into a WriteJob owned by a detached task, while `ask_human` waits beside it and answers
 * "pending" when its time is up.
 */
#include "daemon/writes/write_road.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/actor/floor_holder.h"
#include "daemon/actor/txn_rules.h"

namespace zarv_daemon::txn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zarv_policy::Action;
using zarv_proto::control::Mode;

namespace {

bool at_login(Context c) { return c == Context::Login || c == Context::Password; }

// The exit-status marker zarv will add to an exec, as the person approving it is to see it: the
// marker's own number is chosen when the line is written.
std::optional<std::string> added_marker(const actor::TxnKind& kind, Context context) {
  const auto* exec = std::get_if<actor::TxnKind::Exec>(&kind.value);
  if (!exec || !exec->exit_code || context != Context::Linux) return std::nullopt;
  // The placeholder takes the number's place in the preview. When no marker can be added to this
  // command, the person is shown none.
  auto marked = actor::with_marker(exec->command, "XXXX");
  if (!marked) return std::nullopt;
  // Searched from the end, so a command that itself contains this text isn't cut too early. The
  // literal must match what `with_marker` appends: if it were not found, `substr` would throw.
  return marked->substr(marked->rfind("; echo \"__ZARV_"));
}

bool wants_ticket_notice(const zarv_proto::Request& r) {
  using R = zarv_proto::Request;
  if (const auto* e = std::get_if<R::Exec>(&r.value)) return e->ticket_notice;
  if (const auto* s = std::get_if<R::Send>(&r.value)) return s->ticket_notice;
  if (const auto* t = std::get_if<R::Reset>(&r.value)) return t->ticket_notice;
  return false;
}

}  // namespace

// The first match wins and decides what the agent is told: a port that is both frozen and closed
// is reported as frozen. An empty result means only that the policy may be asked, not that the
// write is allowed.
std::optional<Refusal> gate(const actor::Status& s, bool daemon_frozen, std::string_view principal,
                            zarv_policy::Kind kind) {
  if (daemon_frozen || s.frozen) return Refusal{TxnStatus::Denied, "all ports are frozen by the human (Ctrl-T x)"};
  if (std::holds_alternative<Mode::Observe>(s.mode.value))
    return Refusal{TxnStatus::Denied, "the port is in observe mode: agents may only read"};
  // Only a floor held by someone else blocks; the holder's own writes go on to the checks below.
  if (const auto* d = std::get_if<Mode::Delegated>(&s.mode.value); d && !actor::holds_floor(s.mode, principal))
    return Refusal{TxnStatus::BusyHuman, d->agent + " has the floor"};
  if (s.lent) return Refusal{TxnStatus::NotOpen, "the port is currently lent to another program"};
  if (!std::holds_alternative<zarv_proto::PortState::Open>(s.state.value))
    return Refusal{TxnStatus::NotOpen, "the port is " + s.state.label()};
  // Only exec stops here. A send or reset, such as ctrl `c` at a password prompt, goes on to the
  // policy.
  if (at_login(s.context) && kind == zarv_policy::Kind::Exec)
    return Refusal{TxnStatus::NeedsLogin,
                   "the console is at a login prompt: ask the human with request_secret (or have them log in)"};
  return std::nullopt;
}

// Only an ask is ever changed, so a deny stands even for the agent that holds the floor.
// Delegation is tried first, then the standing grant; what is still ask after both becomes a
// refusal when nobody is attached and the port's rule is Allowlist. Under the other rules it stays
// ask and leads to a ticket.
Settled settle(zarv_policy::Verdict v, bool delegated, const std::function<bool()>& always, bool attached,
               zarv_policy::Unattended unattended) {
  if (v.action == Action::Ask && delegated) v = {Action::Allow, "delegated"};
  if (v.action == Action::Ask && always()) v = {Action::Allow, "approved always (this session)"};
  if (!attached && unattended == zarv_policy::Unattended::Allowlist && v.action == Action::Ask)
    return {v, Refusal{TxnStatus::Denied, "no human is attached to approve it (" + v.reason + ")"}};
  return {std::move(v), std::nullopt};
}

asio::awaitable<Reply> ask_human(Ask ask) {
  WriteJob& job = ask.job;
  auto opened = ask.approvals->open(job.port.name, job.principal, job.kind_name, job.payload,
                                    std::string(zarv_proto::control::name(job.context)), job.generation,
                                    added_marker(job.steps, job.context));
  if (!opened) co_return Reply::Error{std::move(opened.error())};
  uint64_t ticket = opened->ticket.id;
  zarv_proto::control::Ticket opened_ticket = opened->ticket;
  if (ask.notify && ask.desktop)
    ask.desktop->notify("Zarv: approval needed", approvals::agent_text(job.principal) + " → " + job.port.name + ": " +
                                                   approvals::agent_text(job.payload));

  // Copied out now, because the job is moved into the task below and the pending reply still needs
  // them.
  Context context = job.context;
  std::string port = job.port.name;
  // Ticket and answer channel must be in the job before `write`: the task uses both without
  // testing them.
  job.ticket = ticket;
  job.answer = std::move(opened->answer);
  std::shared_ptr<zarv_rt::Clock> clock = job.clock;
  auto [done_tx, done_rx] = Done::make();
  auto [out_tx, out_rx] = Outcome::make();
  auto ex = co_await asio::this_coro::executor;
  write(ex, std::move(job), std::move(done_tx), std::move(out_tx));
  // Before the wait: the client can tell its person now, not when the wait is over.
  if (ask.notice) co_await ask.notice(opened_ticket);

  // Taken after the notice, so time spent telling the client isn't charged to the person. The task
  // is already listening, so an answer given meanwhile is simply found here.
  auto limit = clock->now() + ask.wait;
  auto got = co_await (done_rx.recv() || clock->wait_until(limit));
  // The clock won. The task goes on without this request, and its result is found later under the
  // ticket.
  if (got.index() == 1) {
    auto pending = TxnResult::make(port, TxnStatus::Pending, context).with_reason("waiting for the human; poll txn_status");
    pending.ticket = ticket;
    co_return Reply::Txn{std::move(pending)};
  }
  // No limit is needed here: the answer is known, and `run` keeps the limits of the transaction
  // itself.
  auto result = co_await out_rx.recv();
  // An empty result means the task dropped its sender without sending, for instance because it
  // ended by an exception.
  if (!result) co_return Reply::Error{"approval task failed: the task ended without a result"};
  co_return Reply::Txn{std::move(*result)};
}

asio::awaitable<Reply> handle_write(zarv_proto::Request request, WriteDeps deps, std::string principal, bool agent,
                                    TicketNotice notice) {
  if (!wants_ticket_notice(request)) notice = nullptr;
  auto planned = plan(request);
  if (!planned) co_return Reply::Error{std::move(planned.error())};
  Plan& p = *planned;
  auto found = deps.ports.resolve(p.port, false);
  if (!found) co_return Reply::Error{std::move(found.error())};
  daemon::PortHandle port = std::move(found->handle);

  // None of the agent checks below apply to a person: no gate, no rate charge, no policy. The
  // write carries no generation and asks to start now.
  if (!agent) {
    RunArgs args{std::nullopt, "human", std::move(p.kind), p.timeout, false, true};
    co_return co_await run(std::move(port), std::move(principal), std::move(args), *deps.clock);
  }

  auto approvals = deps.approvals;
  // Tested before `saw_agent`, so a revoked agent isn't noted as present. This refusal uses
  // `refuse`, so it leaves no journal record, unlike the later ones.
  if (approvals->is_revoked(principal))
    co_return refuse(port.name, TxnStatus::Denied, port.status.borrow().context, "the agent's access was revoked");
  deps.agents.saw_agent(principal);
  // A copy, so a change of the port's status during the checks can't mix two moments.
  actor::Status snapshot = port.status.borrow();
  Context context = snapshot.context;
  // Captures by reference, so it may be used only while `port`, `principal` and `p` still hold
  // their values; the allow and ask branches move them away.
  auto refuse_with = [&](TxnStatus status, std::string_view reason) {
    return refused(port, principal, p, status, context, reason);
  };

  if (auto no = gate(snapshot, deps.frozen(), principal, p.policy_kind)) co_return refuse_with(no->status, no->reason);
  auto settings = deps.ports.settings(port.name);
  if (!settings) co_return Reply::Error{"port has no settings"};
  // Nothing to approve when the port has no such sequence: the answer a trusted agent gets.
  if (const auto* reset = std::get_if<actor::TxnKind::Reset>(&p.kind.value))
    if (!(reset->bootloader ? settings->bootloader : settings->reset))
      co_return refuse_with(TxnStatus::Error, actor::no_sequence_reason(reset->bootloader));
  const zarv_policy::Policy& policy = settings->policy;
  // A port without a counter counts as unattended.
  bool attached = port.attach_count && port.attach_count->load() > 0;
  if (!attached && policy.unattended == zarv_policy::Unattended::Observe)
    co_return refuse_with(TxnStatus::Denied, "no human is attached and this port is read-only for agents then");
  // Charged before the policy is asked: a write the policy denies still counts.
  if (auto over = deps.agents.rate_check(port.name, principal, p.wire_bytes, policy.txn_per_min, policy.bytes_per_min))
    co_return refuse_with(TxnStatus::Throttled, *over + "; slow down");

  // The configuration is fetched for each write, so a changed trust level applies from the agent's
  // next one.
  auto trust = deps.config().trust(principal, port.name);
  zarv_policy::Attempt attempt{principal, p.payload, context, p.policy_kind};
  auto verdict = policy.judge(attempt, trust);
  // This key is looked up here and stored when the person answers "always", so its fields set how
  // far a grant reaches: this exact payload on this port, in this console context and generation,
  // for this agent.
  approvals::Key key{snapshot.generation, principal, port.name, std::string(zarv_policy::name(p.policy_kind)),
                     p.payload, std::string(zarv_proto::control::name(context))};
  bool delegated = actor::holds_floor(snapshot.mode, principal);
  auto settled = settle(std::move(verdict), delegated, [&] { return approvals->always_allows(key); }, attached,
                        policy.unattended);
  if (settled.refusal) co_return refuse_with(settled.refusal->status, settled.refusal->reason);

  switch (settled.verdict.action) {
    case Action::Allow: {
      // `delegated` is passed as `start_now`: the floor's holder starts at once, while other
      // agents' writes don't ask for that.
      RunArgs args{snapshot.generation, settled.verdict.reason, std::move(p.kind), p.timeout, true, delegated};
      co_return co_await run(std::move(port), std::move(principal), std::move(args), *deps.clock);
    }
    case Action::Deny:
      co_return refuse_with(TxnStatus::Denied, settled.verdict.reason);
    case Action::Ask:
      break;
  }

  WriteJob job{.approvals = approvals,
               .principal = std::move(principal),
               .kind_name = key.kind,
               .payload = std::move(p.payload),
               .port = std::move(port),
               .context = context,
               .key = key,
               .generation = snapshot.generation,
               .steps = std::move(p.kind),
               .timeout = p.timeout,
               .clock = deps.clock};
  // The desktop is told only when no console is attached and no session is watching; a single
  // watcher is enough to keep it quiet.
  Ask ask{.approvals = approvals,
          .desktop = &deps.desktop,
          .notify = !attached && deps.watchers.load() == 0,
          .job = std::move(job),
          .notice = std::move(notice)};
  co_return co_await ask_human(std::move(ask));
}

}  // namespace zarv_daemon::txn
