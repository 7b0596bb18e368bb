/*
 * Handles agents' requests to take or give back a port's console, to have a person type a secret,
 * and to ask after a ticket. agent_control() turns away revoked agents and dispatches on the
 * request type. Floor and secret requests take one snapshot of the port, pass the shared checks,
 * open an approval ticket and suspend until a person answers or time runs out. An approved floor
 * goes to the port's actor as a message, while a typed secret goes through run() as a write. Both
 * carry the generation from the snapshot taken before the wait.
 */
#include "daemon/writes/agent_control.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/actor/floor_holder.h"
#include "daemon/writes/plan.h"
#include "daemon/writes/refuse.h"

namespace zarv_daemon::txn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using approvals::DecisionAnswer;
using approvals::SecretAnswer;
using zarv_proto::Request;
using zarv_proto::control::Decision;
using zarv_proto::control::Mode;

namespace {

// The refusal text in shared_checks spells this number out, so the two must change together.
constexpr size_t MAX_REASON = 2048;
// Limits the write of the typed secret; the wait for the person to type it is set separately by
// the caller's waits.
constexpr auto SECRET_TIMEOUT = 10s;
constexpr uint64_t MAX_STATUS_WAIT_MS = 60000;
constexpr std::string_view UNANSWERED = "no answer from the human in time";

using zarv_proto::error;

uint64_t wall_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

// What a floor or secret request reads once.
struct Looked {
  daemon::PortHandle port;
  actor::Status snapshot;
  bool attached = false;
};

// Copies the port's status once, so the checks, the context in replies and the generation all
// describe the same moment. A handle without an attach counter counts as unattached.
std::expected<Looked, Reply> look_up(daemon::PortLookup& ports, const std::string& name) {
  auto found = ports.resolve(name, false);
  if (!found) return std::unexpected(error(std::move(found.error())));
  Looked l{std::move(found->handle), {}, false};
  l.snapshot = l.port.status.borrow();
  l.attached = l.port.attach_count && l.port.attach_count->load() > 0;
  return l;
}

enum class Asks { Floor, Secret };

// The checks floor and secret requests share, in order.
std::optional<Reply> shared_checks(const WriteDeps& deps, const Looked& l, const std::string& principal,
                                   const std::string& reason, Asks asks) {
  // The order decides which reason an agent hears when several apply: a frozen port in observe
  // mode reports the freeze. A bad reason text comes first and yields a plain error instead of a
  // refusal with a status.
  Context context = l.snapshot.context;
  auto no = [&](TxnStatus status, std::string_view text) { return refuse(l.port.name, status, context, text); };
  if (reason.size() > MAX_REASON || has_control(reason))
    return error("reason must be at most 2048 bytes without control characters");
  if (deps.frozen() || l.snapshot.frozen) return no(TxnStatus::Denied, "all ports are frozen by the human");
  if (auto text = read_only(deps.config(), principal, l.port.name)) return no(TxnStatus::Denied, *text);
  if (std::holds_alternative<Mode::Observe>(l.snapshot.mode.value))
    return no(TxnStatus::Denied, "the port is in observe mode: agents may only read");
  // The agent that already holds the floor passes and may ask again; another agent is told who has
  // it.
  if (const auto* del = std::get_if<Mode::Delegated>(&l.snapshot.mode.value);
      del && !actor::holds_floor(l.snapshot.mode, principal))
    return no(TxnStatus::BusyHuman, del->agent + " has the floor");
  if (l.snapshot.lent) return no(TxnStatus::NotOpen, "the port is currently lent to another program");
  if (!std::holds_alternative<zarv_proto::PortState::Open>(l.snapshot.state.value))
    return no(TxnStatus::NotOpen, "the port is " + l.snapshot.state.label());
  // The unattended policy matters only while nobody is attached. Observe and Allowlist refuse
  // here; other policies let the request go on to a ticket.
  if (!l.attached) {
    if (auto settings = deps.ports.settings(l.port.name)) {
      if (settings->policy.unattended == zarv_policy::Unattended::Observe)
        return no(TxnStatus::Denied, "no human is attached and this port is read-only for agents then");
      if (settings->policy.unattended == zarv_policy::Unattended::Allowlist)
        return no(TxnStatus::Denied, asks == Asks::Floor ? "no human is attached to approve handing over the console"
                                                         : "no human is attached to type a secret");
    }
  }
  return std::nullopt;
}

// Waits for the ticket's answer at most `wait`; nothing when none came (closed or late).
asio::awaitable<std::optional<approvals::Answer>> await_answer(approvals::AnswerChannel::Receiver& rx,
                                                               CancelTicket& guard, zarv_rt::Clock& clock,
                                                               std::chrono::milliseconds wait) {
  // The two waits race and the loser is cancelled; index 1 means the clock won. The references
  // stay valid because the calling coroutine awaits this one in place. A closed channel wins with
  // an empty optional and disarms the guard as well, since that ticket has already ended.
  auto limit = clock.now() + wait;
  auto got = co_await (rx.recv() || clock.wait_until(limit));
  if (got.index() == 1) co_return std::nullopt;  // the guard cancels the ticket
  guard.disarm();
  co_return std::move(std::get<0>(got));
}

// A floor or secret request whose ticket closed unanswered. One that a change withdrew is told
// so, and journaled as an asked write's refusal is; one that ran out of time is not.
Reply unanswered(Looked& l, const std::string& principal, std::string_view kind, std::string_view payload,
                 const approvals::Approvals& approvals, uint64_t ticket) {
  // Asked while the caller's guard still exists, so after a timeout this lookup comes before the
  // guard's own cancellation of the ticket.
  auto why = approvals.withdrawn(ticket);
  if (!why) return refuse(l.port.name, TxnStatus::Denied, l.snapshot.context, UNANSWERED);
  std::string reason = approvals::withdrawn_text(*why);
  journal(l.port, refusal_record(principal, kind, payload, reason, TxnStatus::Denied));
  return refuse(l.port.name, TxnStatus::Denied, l.snapshot.context, reason);
}

// Decides whether a desktop notification is needed: one attached console or one watcher is enough
// to leave it out.
bool nobody_watching(const WriteDeps& deps, const Looked& l) { return !l.attached && deps.watchers.load() == 0; }

asio::awaitable<std::optional<actor::Outcome>> actor_reply(actor::OutcomeReply::Receiver& rx, zarv_rt::Clock& clock,
                                                           std::chrono::milliseconds wait) {
  // The same race as in await_answer, but without a ticket to disarm: an empty result means the
  // actor's reply channel closed or the time ran out.
  auto limit = clock.now() + wait;
  auto got = co_await (rx.recv() || clock.wait_until(limit));
  if (got.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

asio::awaitable<Reply> request_floor(WriteDeps deps, std::string principal, Request::RequestFloor r,
                                     ControlWaits waits) {
  auto looked = look_up(deps.ports, r.port);
  if (!looked) co_return std::move(looked.error());
  Looked& l = *looked;
  // Comes before the checks, so an agent whose request is then refused has still been noted.
  deps.agents.saw_agent(principal);
  if (auto no = shared_checks(deps, l, principal, r.reason, Asks::Floor)) co_return std::move(*no);
  Context context = l.snapshot.context;

  FloorTime time = floor_time(r.seconds);
  std::string payload =
      "drive " + l.port.name + " for " + std::to_string(time.minutes) + " min: " + r.reason;
  auto approvals = deps.approvals;
  auto opened = approvals->open(l.port.name, principal, "floor", payload, std::string(zarv_proto::control::name(context)),
                                l.snapshot.generation);
  if (!opened) co_return error(std::move(opened.error()));
  // Made straight after opening, so leaving this coroutine early, by timeout or by cancellation,
  // does not leave the ticket open.
  CancelTicket guard(approvals, opened->ticket.id);
  if (nobody_watching(deps, l))
    deps.desktop.notify("Zarv: an agent asks for the console",
                        zarv_daemon::approvals::agent_text(principal) + ": " + zarv_daemon::approvals::agent_text(payload));

  auto answer = co_await await_answer(opened->answer, guard, *deps.clock, waits.answer);
  if (!answer) co_return unanswered(l, principal, "floor", payload, *approvals, opened->ticket.id);
  auto* decided = std::get_if<DecisionAnswer>(&*answer);
  // An answer of the wrong kind, such as a typed secret, counts as a refusal; approval needs a
  // decision other than Deny.
  if (!decided || decided->decision == Decision::Deny)
    co_return refuse(l.port.name, TxnStatus::Denied, context, "the human said no");

  auto [tx, rx] = actor::OutcomeReply::make();
  // The end time is counted from the approval, not from the request: 600 seconds approved after a
  // two-minute wait still give the full 600. It is wall-clock time, unlike the waits, which run on
  // the injected clock.
  actor::ActorMsg::GrantFloor grant{principal, wall_seconds() + time.seconds, l.snapshot.generation, std::move(tx)};
  if (!l.port.tx.send(std::move(grant))) co_return refuse(l.port.name, TxnStatus::Denied, context, "the port went away");
  auto outcome = co_await actor_reply(rx, *deps.clock, waits.actor);
  if (!outcome) co_return refuse(l.port.name, TxnStatus::Denied, context, "the floor request did not complete");
  if (!*outcome) co_return refuse(l.port.name, TxnStatus::Denied, context, outcome->error());
  // refuse() builds the reply for success too; the status, here Done, tells the outcomes apart.
  co_return refuse(l.port.name, TxnStatus::Done, context,
                   decided->principal + " handed you the console for " + std::to_string(time.minutes) + " min");
}

// Runs without the shared checks or a ticket, so giving the floor back is still possible on a
// frozen port or one in observe mode. Whether the caller may release it is left to the actor,
// whose error text is passed on.
asio::awaitable<Reply> release_floor(WriteDeps deps, std::string principal, Request::ReleaseFloor r,
                                     ControlWaits waits) {
  auto looked = look_up(deps.ports, r.port);
  if (!looked) co_return std::move(looked.error());
  Looked& l = *looked;
  Context context = l.snapshot.context;
  auto [tx, rx] = actor::OutcomeReply::make();
  if (!l.port.tx.send(actor::ActorMsg::ReleaseFloor{principal, std::move(tx)}))
    co_return refuse(l.port.name, TxnStatus::Denied, context, "the port went away");
  auto outcome = co_await actor_reply(rx, *deps.clock, waits.actor);
  if (!outcome) co_return refuse(l.port.name, TxnStatus::Error, context, "the floor request did not complete");
  if (!*outcome) co_return refuse(l.port.name, TxnStatus::Error, context, outcome->error());
  co_return refuse(l.port.name, TxnStatus::Done, context, "floor released");
}

asio::awaitable<Reply> request_secret(WriteDeps deps, std::string principal, Request::RequestSecret r,
                                      ControlWaits waits) {
  auto looked = look_up(deps.ports, r.port);
  if (!looked) co_return std::move(looked.error());
  Looked& l = *looked;
  deps.agents.saw_agent(principal);
  Context context = l.snapshot.context;
  // Tested before the shared checks, so at any other prompt the agent hears this reason even if
  // the port is also frozen. It judges the prompt seen at lookup, before the person is asked.
  if (context != Context::Login && context != Context::Password)
    co_return refuse(l.port.name, TxnStatus::Denied, context,
                     "secret input requires a recognized login or password prompt; use the human console for other "
                     "prompts");
  if (auto no = shared_checks(deps, l, principal, r.reason, Asks::Secret)) co_return std::move(*no);

  auto approvals = deps.approvals;
  auto opened = approvals->open(l.port.name, principal, "secret", r.reason, std::string(zarv_proto::control::name(context)),
                                l.snapshot.generation);
  if (!opened) co_return error(std::move(opened.error()));
  CancelTicket guard(approvals, opened->ticket.id);
  // No dialog exists here: the person answers from a console or the web page.
  if (nobody_watching(deps, l))
    deps.desktop.notify("Zarv: an agent asks for a secret",
                        zarv_daemon::approvals::agent_text(principal) + ": " + zarv_daemon::approvals::agent_text(r.reason));

  auto answer = co_await await_answer(opened->answer, guard, *deps.clock, waits.answer);
  if (!answer) co_return unanswered(l, principal, "secret", r.reason, *approvals, opened->ticket.id);
  // A plain decision carries no text, so even an approval ends here without writing anything.
  if (auto* decided = std::get_if<DecisionAnswer>(&*answer)) {
    bool deny = decided->decision == Decision::Deny;
    co_return refuse(l.port.name, TxnStatus::Denied, context, deny ? "the human declined" : "no secret was typed");
  }
  auto& typed = std::get<SecretAnswer>(*answer);
  // Measured before line breaks are stripped, so they count towards the limit. The message states
  // the limit as a number and must follow MAX_WRITE.
  if (typed.text.size() > MAX_WRITE)
    co_return refuse(l.port.name, TxnStatus::Denied, context, "secret input exceeds 8192 bytes");
  typed.text.strip_line_breaks();
  // Copied because the name is needed twice: in the decision passed to run() and in the reply
  // after the write.
  std::string typist = typed.principal;

  RunArgs args;
  args.generation = l.snapshot.generation;
  args.decision = "typed by " + typist;
  args.kind = actor::TxnKind::Secret{std::move(typed.text).take()};
  args.timeout = SECRET_TIMEOUT;
  args.agent = true;
  args.start_now = false;
  Reply reply = co_await run(l.port, principal, std::move(args), *deps.clock);
  // Only a transaction reply carries device output; another kind, such as an error, is returned
  // unchanged. The status is kept as it is, and the reason is replaced only on success, so a
  // failed write keeps its own explanation.
  if (auto* txn = std::get_if<Reply::Txn>(&reply.value)) {
    // Whatever the device echoed stays out of the agent's reply.
    txn->result.output.reset();
    if (txn->result.status == TxnStatus::Done)
      txn->result.reason = typist + " typed input is withheld; device output may still contain an echo";
  }
  co_return reply;
}

asio::awaitable<Reply> txn_status(WriteDeps deps, std::string principal, Request::TxnStatus r) {
  // Longer waits are cut, not refused: 300000 ms becomes 60000, after which the agent gets a
  // pending reply and can ask again.
  auto wait = std::chrono::milliseconds(std::min(r.wait_ms, MAX_STATUS_WAIT_MS));
  auto approvals = deps.approvals;
  // Three outcomes: an error, a finished result, or an empty value when the wait ended without
  // one. The last needs the port's name for a pending reply, and if that lookup finds nothing the
  // ticket is reported as unknown.
  auto got = co_await approvals->result(r.ticket, principal, wait);
  if (!got) co_return error(std::move(got.error()));
  if (*got) co_return Reply::Txn{std::move(**got)};
  auto port = approvals->result_port(r.ticket, principal);
  if (!port) co_return error("unknown ticket " + std::to_string(r.ticket));
  auto pending = TxnResult::make(*port, TxnStatus::Pending, Context::Unknown).with_reason("still waiting");
  pending.ticket = r.ticket;
  co_return Reply::Txn{std::move(pending)};
}

}  // namespace

// Clamps to between 30 seconds and an hour, and rounds minutes up for the text people read. 0
// becomes 30 seconds shown as 1 min, 90 stays 90 shown as 2 min, and 5000 becomes 3600 shown as 60
// min.
FloorTime floor_time(uint32_t seconds) {
  uint32_t s = std::clamp<uint32_t>(seconds, 30, 3600);
  return {s, (s + 59) / 60};
}

// The arguments are taken by value so that they live in the coroutine's frame through waits that
// can last until a person answers. Revocation is tested once here, before dispatch, and so covers
// releases and ticket queries too.
asio::awaitable<Reply> agent_control(Request request, WriteDeps deps, std::string principal,
                                     ControlWaits waits) {
  if (deps.approvals->is_revoked(principal)) co_return error("the agent's access was revoked");
  if (auto* r = std::get_if<Request::RequestFloor>(&request.value))
    co_return co_await request_floor(deps, std::move(principal), std::move(*r), waits);
  if (auto* r = std::get_if<Request::ReleaseFloor>(&request.value))
    co_return co_await release_floor(deps, std::move(principal), std::move(*r), waits);
  if (auto* r = std::get_if<Request::RequestSecret>(&request.value))
    co_return co_await request_secret(deps, std::move(principal), std::move(*r), waits);
  if (auto* r = std::get_if<Request::TxnStatus>(&request.value))
    co_return co_await txn_status(deps, std::move(principal), std::move(*r));
  co_return error("not a control request");
}

}  // namespace zarv_daemon::txn
