/*
 * Carries loans of ports from the actors that grant them to the sessions that hold them. `yield`
 * resolves the port and calls `lend`, which sends the request to the actor and waits for its
 * answer or the clock. A granted id is wrapped in a Lent and appended to the caller's; whichever
 * Lent holds a loan last sends ReturnLoan when it is destroyed or assigned over.
 */
#include "daemon/session/lent.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zarv_daemon::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zarv_proto::Reply;

Lent::Lent(daemon::PortHandle port, uint64_t id) { loans_.emplace_back(std::move(port), id); }

// The exchange leaves `other` empty, so its destructor returns nothing and each loan keeps one
// owner.
Lent::Lent(Lent&& other) noexcept : loans_(std::exchange(other.loans_, {})) {}

Lent& Lent::operator=(Lent&& other) noexcept {
  // Without this check, self-assignment would give back the very loans it should keep.
  if (this != &other) {
    give_back();
    loans_ = std::exchange(other.loans_, {});
  }
  return *this;
}

Lent::~Lent() { give_back(); }

void Lent::append(Lent&& other) {
  for (auto& loan : other.loans_) loans_.push_back(std::move(loan));
  // The moved-from pairs still sit in the vector with their ids; left there, `other`'s destructor
  // would send ReturnLoan for them.
  other.loans_.clear();
}

void Lent::give_back() {
  for (auto& [port, id] : loans_) {
    actor::ActorMsg m = actor::ActorMsg::ReturnLoan{id};
    port.tx.send(std::move(m));  // an ended actor drops it
  }
  loans_.clear();
}

asio::awaitable<Reply> lend(daemon::PortHandle port, std::string borrower, Lent& held, actor::Clock& clock,
                            std::chrono::milliseconds wait) {
  auto [answer, answered] = actor::LendReply::make();
  actor::ActorMsg m = actor::ActorMsg::Lend{std::move(borrower), std::move(answer)};
  if (!port.tx.send(std::move(m))) co_return Reply::Error{"the port went away"};

  auto got = co_await (answered.recv() || clock.sleep_for(wait));
  // Index 1 means the clock finished first.
  if (got.index() == 1) {
    // An answer that came as the time ran out: a granted loan goes straight back.
    if (auto late = answered.try_recv(); late && *late) {
      // Destroyed at the end of this block, which sends the ReturnLoan.
      Lent handed_back(port, **late);
    }
    co_return Reply::Error{"the port didn't close in time"};
  }
  // An empty result means the answering end went away without an answer.
  if (!std::get<0>(got)) co_return Reply::Error{"the port didn't close in time"};
  actor::LendOutcome& outcome = *std::get<0>(got);
  if (!outcome) co_return Reply::Error{std::move(outcome.error())};
  held.append(Lent(std::move(port), *outcome));
  co_return Reply::Ok{};
}

asio::awaitable<Reply> yield(daemon::PortLookup& ports, std::string port, Lent& held, actor::Clock& clock) {
  auto found = ports.resolve(port, false);
  if (!found) co_return Reply::Error{std::move(found.error())};
  std::string borrower = "zarv yield (" + port + ")";
  co_return co_await lend(std::move(found->handle), std::move(borrower), held, clock);
}

}  // namespace zarv_daemon::session
