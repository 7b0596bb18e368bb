#pragma once
// The daemon's registry of approval tickets: agent requests that wait for a person's answer
// (an asked write, the floor, a typed secret). It numbers tickets, publishes each opening and
// closing on the daemon's event broadcast, routes a person's answer to the one request that
// waits for it, expires unanswered tickets, keeps the outcomes of asked writes for
// `txn_status`, keeps "always" answers as grants and remembers revoked agents for a while.
//
//   auto opened = approvals->open("board", "bot#42", "exec", "reboot", "linux");
//   approvals->answer(opened->ticket.id, DecisionAnswer{Decision::Once, "me@host"});
//   std::optional<Answer> a = co_await opened->answer.recv();   // nullopt: expired, cancelled,
//                                                               // withdrawn (withdrawn() says why)
//
// Everything runs on the io thread: each operation is one stretch without a wait, and events
// and answers are handed on after the registry's own state is settled.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "daemon/approvals/secret.h"
#include "proto/control.h"
#include "proto/reply.h"
#include "rt/broadcast.h"
#include "rt/clock.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace zarv_daemon::approvals {

using zarv_proto::control::Decision;
using zarv_proto::control::Ticket;
using zarv_proto::control::TxnResult;

// A person's answer: a decision, or a typed secret; each names who answered.
struct DecisionAnswer {
  Decision decision = Decision::Deny;
  std::string principal;
};
struct SecretAnswer {
  SecretText text;
  std::string principal;
};
using Answer = std::variant<DecisionAnswer, SecretAnswer>;
using AnswerChannel = zarv_rt::Oneshot<Answer>;

// What an "always" answer allows from then on: the same agent sending the same text to the
// same port in the same console context, while the port's generation stays the same.
struct Key {
  uint64_t generation = 0;
  std::string principal;
  std::string port;
  std::string kind;
  std::string payload;
  std::string context;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const;
};

struct Limits {
  std::chrono::milliseconds short_life{60000};   // floor and secret tickets
  std::chrono::milliseconds long_life{120000};   // asked writes
  std::chrono::milliseconds retention{600000};   // an asked write's outcome, after its ticket's life
  std::chrono::milliseconds revocation{600000};  // a revoked agent is refused this long
  size_t open = 128;
  size_t open_per_principal = 8;
  size_t results = 128;
  size_t grants = 1024;
  size_t withdrawn = 1024;  // reasons of withdrawn tickets kept, the oldest dropped first
};

using SteadyClock = std::chrono::steady_clock;

struct Options {
  Limits limits;
  std::function<uint64_t()> wall_seconds;                   // empty: the system clock
  std::shared_ptr<zarv_rt::Clock> clock;                    // empty: the steady clock
  std::function<bool(std::string_view principal)> running;  // empty: agent_running
  std::function<std::optional<std::array<uint8_t, 8>>()> random;  // empty: getrandom
};

class Approvals : public std::enable_shared_from_this<Approvals> {
 public:
  using Shared = std::shared_ptr<Approvals>;
  using Events = zarv_rt::Broadcast<zarv_proto::Reply>::Sender;

  // Reads the first ticket number from the OS random source; without one the daemon must not
  // start ("OS random source is required for approval identities"). Timers run on `ex`.
  static zarv_base::Result<Shared> make(Events events, boost::asio::any_io_executor ex, Options options = {});

  struct Opened {
    Ticket ticket;
    AnswerChannel::Receiver answer;
  };
  // Registers and publishes a ticket and starts its timer; or the refusal text. `generation`:
  // the port's generation the request was judged under; a later one withdraws the ticket.
  // `added`: what zarv adds to the payload when it runs it, shown with it.
  std::expected<Opened, std::string> open(std::string port, std::string principal, std::string kind,
                                          std::string payload, std::string context,
                                          std::optional<uint64_t> generation = std::nullopt,
                                          std::optional<std::string> added = std::nullopt);
  // Closes the ticket with this answer and hands the answer to its waiting request.
  std::expected<void, std::string> answer(uint64_t id, Answer answer);
  // Closes the ticket as "cancelled" if it is still open.
  void cancel(uint64_t id);
  // Every open ticket, ascending by number.
  std::vector<Ticket> list() const;

  // Closes, as "withdrawn", every open ticket of `port` asked under a generation older than
  // `generation`: who may write changed, so what the person would approve no longer holds.
  // Its waiting request finds its answer channel closed and learns `reason` from withdrawn().
  void withdraw(std::string_view port, uint64_t generation, const std::string& reason);
  // Why the ticket was closed without an answer by a change (withdraw, revoke_principal);
  // nothing for one that was not, or long ago.
  std::optional<std::string> withdrawn(uint64_t id) const;

  void remember(const Key& key);
  bool always_allows(const Key& key);

  // Stores the outcome of an asked write (discarded when its entry is gone).
  void set_result(uint64_t id, TxnResult result);
  // The outcome of the principal's asked write, waiting up to `wait` for it: the outcome,
  // nothing yet, or the refusal "unknown ticket {}".
  boost::asio::awaitable<std::expected<std::optional<TxnResult>, std::string>> result(uint64_t id,
                                                                                      std::string principal,
                                                                                      std::chrono::milliseconds wait);
  std::optional<std::string> result_port(uint64_t id, std::string_view principal) const;

  void revoke_principal(const std::string& principal);
  bool is_revoked(const std::string& principal);

  // At shutdown: stops every ticket timer and drops the open tickets (their waiting requests
  // find their answer channels closed); nothing is published.
  void stop();

  const Limits& limits() const { return options_.limits; }

 private:
  struct Open {
    Ticket ticket;
    std::optional<AnswerChannel::Sender> reply;
    std::optional<uint64_t> generation;
  };
  struct ResultEntry {
    std::string principal;
    std::string port;
    zarv_rt::Watch<std::optional<TxnResult>>::Sender value;
  };

  Approvals(Events events, boost::asio::any_io_executor ex, Options options, uint64_t first);
  static boost::asio::awaitable<void> timer(std::weak_ptr<Approvals> self, uint64_t id, std::chrono::milliseconds life);
  void prune_revoked();
  void closed(uint64_t id, std::string_view outcome, std::optional<std::string> reason = std::nullopt);
  // Remembers why a ticket was closed without an answer, for its waiting request and for a
  // late answer.
  void note_withdrawn(uint64_t id, const std::string& reason);
  uint64_t wall() const;
  SteadyClock::time_point now() const;
  bool running(std::string_view principal) const;

  Events events_;
  boost::asio::any_io_executor ex_;
  Options options_;
  std::unordered_set<Key, KeyHash> always_;
  uint64_t next_ = 1;
  std::map<uint64_t, Open> open_;
  std::map<uint64_t, ResultEntry> results_;
  std::map<uint64_t, std::string> withdrawn_;  // until the ticket's retention ends
  std::map<std::string, SteadyClock::time_point, std::less<>> revoked_;
  zarv_rt::TaskSet timers_;  // one per ticket; aborted with the registry
};

// A waiting request's reason when its ticket was withdrawn for `why`.
std::string withdrawn_text(std::string_view why);

// The first ticket number from eight random bytes: their low 51 bits (little-endian) + 1.
uint64_t first_ticket(const std::array<uint8_t, 8>& bytes);

// Whether the agent process a principal names ("name#pid") still runs. A principal without a
// usable number counts as running; 0 or a negative number as not running.
bool agent_running(std::string_view principal);

}  // namespace zarv_daemon::approvals
