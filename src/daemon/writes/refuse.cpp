/*
 * Builds the replies and journal records of writes that don't run, and runs those that do. A
 * refusal is a `Txn` reply rather than an `Error`, so the agent gets a status and the console
 * context with the reason. Journal records and submitted transactions reach the port's actor
 * through the same channel; `run` then waits on a reply channel of its own.
 */
#include "daemon/writes/refuse.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/json.h"

namespace zarv_daemon::txn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Reply refuse(std::string_view port, TxnStatus status, Context context, std::string_view reason) {
  return Reply::Txn{TxnResult::make(port, status, context).with_reason(reason)};
}

std::string refusal_record(std::string_view principal, std::string_view kind, std::string_view payload,
                           std::string_view decision, TxnStatus outcome) {
  std::string detail;
  zarv_proto::json::Writer w(detail);
  w.begin_object();
  w.key("principal");
  w.string(principal);
  w.key("kind");
  w.string(kind);
  w.key("payload");
  w.string(payload);
  w.key("decision");
  w.string(decision);
  w.key("outcome");
  // The enum's numeric value is the index, so the names must stay in the enum's order.
  w.string(zarv_proto::control::shown_names(outcome)[static_cast<size_t>(outcome)]);
  w.end_object();
  return detail;
}

void journal(daemon::PortHandle& port, std::string detail) {
  port.tx.send(actor::ActorMsg::Event{"txn", std::move(detail)});
}

Reply refused(daemon::PortHandle& port, std::string_view principal, const Plan& plan, TxnStatus status,
              Context context, std::string_view reason) {
  journal(port, refusal_record(principal, zarv_policy::name(plan.policy_kind), plan.payload, reason, status));
  return refuse(port.name, status, context, reason);
}

std::optional<std::string> read_only(const config::Config& config, std::string_view principal, std::string_view port) {
  if (config.trust(principal, port) != zarv_policy::Trust::ReadOnly) return std::nullopt;
  return std::string(zarv_policy::agent_name(principal)) + " may only read (its trust level)";
}

asio::awaitable<Reply> run(daemon::PortHandle port, std::string principal, RunArgs args, zarv_rt::Clock& clock,
                           std::chrono::milliseconds grace) {
  // `progress` is shared with the actor, because the request can outlive this wait. Only
  // `decision` and `kind` are moved out of `args` below; its timeout is still read afterwards.
  auto [tx, rx] = actor::TxnReply::make();
  auto progress = std::make_shared<actor::WriteProgress>();
  auto request = std::make_unique<actor::TxnRequest>(actor::TxnRequest{
      args.generation, std::move(principal), std::move(args.decision), std::move(args.kind), std::move(tx), args.agent,
      args.start_now, progress});
  if (!port.tx.send(actor::ActorMsg::Submit{std::move(request)})) co_return Reply::Error{"the port went away"};

  // With the default grace, a send of 10 s is waited for up to 55 s before the progress flag is
  // looked at.
  auto limit = clock.now() + args.timeout + grace;
  for (;;) {
    auto got = co_await (rx.recv() || clock.wait_until(limit));
    if (got.index() == 0) {
      // An empty result means the sender was dropped without answering; waiting longer would bring
      // nothing.
      if (auto& result = std::get<0>(got)) co_return Reply::Txn{std::move(*result)};
      break;
    }
    // A line still going out to the board is waited for: its result tells what the board got.
    if (!progress->writing) break;
    // Extended by one grace from now, not from the old limit; the flag is looked at again each
    // time the limit passes.
    limit = clock.now() + grace;
  }
  co_return Reply::Error{"no result from the port"};
}

}  // namespace zarv_daemon::txn
