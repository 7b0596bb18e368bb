/*
 * Keeps tickets in open_ from open() until answer(), cancel(), withdraw(), revoke_principal() or
 * the ticket's timer removes them; whichever removes the entry first also publishes the closing.
 * Removing an entry destroys its reply sender, so a request whose ticket got no answer is released
 * too. Tickets that aren't short-lived also get a results_ entry, which set_result() fills and
 * result() waits on. Each timer outlives its ticket's answer: it ends the ticket's life first and,
 * after the retention, clears what results_ and withdrawn_ still hold for it.
 */
#include "daemon/approvals/approvals.h"

#include <signal.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/task.h"

namespace zarv_daemon::approvals {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zarv_proto::Reply;

namespace {

constexpr uint64_t LOW_51_BITS = 0x7FFFFFFFFFFFFull;

constexpr std::string_view REVOKED = "the agent's access was revoked";

bool short_lived(std::string_view kind) { return kind == "floor" || kind == "secret"; }

std::optional<std::array<uint8_t, 8>> os_random() {
  std::array<uint8_t, 8> out{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from the bytes already filled. A return of 0 counts as failure, which keeps the loop from
  // spinning.
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return out;
}

uint64_t system_wall_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0 here; the plain cast would wrap to a huge time and make every
  // ticket look expired.
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

}  // namespace

size_t KeyHash::operator()(const Key& k) const {
  size_t h = std::hash<uint64_t>{}(k.generation);
  // Multiplying before each xor makes the position count, so the same text in port and in kind
  // mixes differently. The fields are the ones Key's equality compares.
  for (const std::string* s : {&k.principal, &k.port, &k.kind, &k.payload, &k.context})
    h = h * 1000003u ^ std::hash<std::string>{}(*s);
  return h;
}

std::string withdrawn_text(std::string_view why) { return "withdrawn: " + std::string(why); }

uint64_t first_ticket(const std::array<uint8_t, 8>& bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  // The + 1 keeps 0 from being a ticket number: eight zero bytes give 1, a first byte of 5 with
  // the rest zero gives 6, and the largest result is 2^51.
  return (v & LOW_51_BITS) + 1;
}

bool agent_running(std::string_view principal) {
  // The last '#' counts, so "a#b#42" is checked as process 42.
  auto hash = principal.rfind('#');
  if (hash == std::string_view::npos) return true;
  std::string_view digits = principal.substr(hash + 1);
  if (digits.empty()) return true;
  bool negative = false;
  // from_chars refuses a leading '+', so the sign is taken off by hand: "#+42" and "#42" both mean
  // 42.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return true;
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return true;
  int64_t pid = negative ? -magnitude : magnitude;
  // Checked before the cast to pid_t, where 4294967297 would narrow to 1 and test the wrong
  // process.
  if (pid < INT32_MIN || pid > INT32_MAX) return true;
  // kill() takes 0 and negative numbers as process groups, so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests that the process exists. EPERM means it exists but
  // belongs to someone else, so it still counts as running.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

zarv_base::Result<Approvals::Shared> Approvals::make(Events events, asio::any_io_executor ex, Options options) {
  auto bytes = options.random ? options.random() : os_random();
  if (!bytes) return zarv_base::fail(zarv_base::ErrorKind::Other, "OS random source is required for approval identities");
  uint64_t first = first_ticket(*bytes);
  return Shared(new Approvals(std::move(events), std::move(ex), std::move(options), first));
}

Approvals::Approvals(Events events, asio::any_io_executor ex, Options options, uint64_t first)
    : events_(std::move(events)), ex_(ex), options_(std::move(options)), next_(first), timers_(std::move(ex)) {
  // now() and the timers use the clock without a null check, so it must be set here.
  if (!options_.clock) options_.clock = zarv_rt::steady_clock();
}

uint64_t Approvals::wall() const { return options_.wall_seconds ? options_.wall_seconds() : system_wall_seconds(); }

SteadyClock::time_point Approvals::now() const { return options_.clock->now(); }

bool Approvals::running(std::string_view principal) const {
  return options_.running ? options_.running(principal) : agent_running(principal);
}

void Approvals::prune_revoked() {
  auto t = now();
  std::erase_if(revoked_, [t](const auto& e) { return e.second <= t; });
}

void Approvals::closed(uint64_t id, std::string_view outcome, std::optional<std::string> reason) {
  events_.send(Reply::TicketClosed{id, std::string(outcome), std::move(reason)});
}

void Approvals::note_withdrawn(uint64_t id, const std::string& reason) {
  // The map is ordered by ticket number, so begin() is the lowest number, not the earliest
  // withdrawal: with room for three, adding 8 to 5, 6 and 7 drops 5.
  withdrawn_.insert_or_assign(id, reason);
  while (withdrawn_.size() > options_.limits.withdrawn) withdrawn_.erase(withdrawn_.begin());
}

std::expected<Approvals::Opened, std::string> Approvals::open(std::string port, std::string principal,
                                                              std::string kind, std::string payload,
                                                              std::string context,
                                                              std::optional<uint64_t> generation,
                                                              std::optional<std::string> added) {
  const Limits& lim = options_.limits;
  uint64_t created = wall();
  prune_revoked();
  if (revoked_.contains(principal)) return std::unexpected(std::string(REVOKED));
  if (open_.size() >= lim.open) return std::unexpected("too many open approval requests");
  size_t mine = 0;
  for (const auto& [id, o] : open_)
    if (o.ticket.principal == principal) ++mine;
  if (mine >= lim.open_per_principal) return std::unexpected("too many open approval requests for this agent");
  // A full table gives up its lowest-numbered entry that already has an outcome. Entries without
  // one are kept, since a result() call may be waiting on them; if there are no others, the
  // request is refused.
  if (results_.size() >= lim.results) {
    auto it = std::find_if(results_.begin(), results_.end(), [](const auto& e) { return e.second.value.borrow().has_value(); });
    if (it == results_.end()) return std::unexpected("too many pending approval requests; try again later");
    results_.erase(it);
  }
  // UINT64_MAX itself is not issued, so the increment below can't wrap round to 0 and reuse
  // numbers.
  if (next_ == UINT64_MAX) return std::unexpected("ticket id exhausted");
  uint64_t id = next_++;

  // Read now because kind is moved into the ticket below.
  bool brief = short_lived(kind);
  auto life = brief ? lim.short_life : lim.long_life;
  Ticket t;
  t.id = id;
  t.port = std::move(port);
  t.principal = std::move(principal);
  t.kind = std::move(kind);
  t.payload = std::move(payload);
  t.context = std::move(context);
  t.added = std::move(added);
  t.created = created;
  // What the ticket says is what its timer does.
  t.expires = created + static_cast<uint64_t>((life + std::chrono::milliseconds(999)) / std::chrono::seconds(1));

  auto [tx, rx] = AnswerChannel::make();
  open_.emplace(id, Open{t, std::move(tx), generation});
  // Floor and secret tickets get no entry, so result() answers "unknown ticket" for them.
  if (!brief) results_.emplace(id, ResultEntry{t.principal, t.port, zarv_rt::Watch<std::optional<TxnResult>>::make(std::nullopt).first});

  events_.send(Reply::Ticket{t});
  // The weak pointer keeps a sleeping timer from holding the registry alive.
  timers_.spawn(timer(weak_from_this(), id, life), "ticket timer");
  return Opened{std::move(t), std::move(rx)};
}

asio::awaitable<void> Approvals::timer(std::weak_ptr<Approvals> weak, uint64_t id, std::chrono::milliseconds life) {
  std::shared_ptr<zarv_rt::Clock> clock;
  zarv_rt::Instant closes;
  {
    // The strong pointer lives only in this block; held across the wait, it would keep the
    // registry alive for the ticket's whole life. The clock is shared separately so that waiting
    // on it stays valid.
    auto self = weak.lock();
    if (!self) co_return;
    clock = self->options_.clock;
    closes = clock->now() + life;
  }
  if (!co_await clock->wait_until(closes)) co_return;
  zarv_rt::Instant forgotten;
  {
    auto self = weak.lock();
    if (!self) co_return;
    // extract() gives an empty node when the ticket has already been closed, so no second closing
    // is published.
    if (auto node = self->open_.extract(id)) self->closed(id, "expired");
    // Stops early when nothing is left to forget. Otherwise the retention counts from the end of
    // the ticket's life, even if it was answered early: by default an asked write's entry lasts
    // 120 + 600 = 720 seconds after opening.
    if (!self->results_.contains(id) && !self->withdrawn_.contains(id)) co_return;
    forgotten = clock->now() + self->options_.limits.retention;
  }
  if (!co_await clock->wait_until(forgotten)) co_return;
  if (auto self = weak.lock()) {
    self->results_.erase(id);
    self->withdrawn_.erase(id);
  }
}

void Approvals::stop() {
  timers_.abort_all();
  open_.clear();
}

std::expected<void, std::string> Approvals::answer(uint64_t id, Answer a) {
  auto it = open_.find(id);
  if (it == open_.end()) {
    if (auto why = withdrawn(id)) return std::unexpected("ticket " + std::to_string(id) + " was withdrawn: " + *why);
    return std::unexpected("no open ticket " + std::to_string(id));
  }
  // The printed expiry is wall time while the timer runs on options_.clock, so a late answer can
  // still find the ticket open. It is closed here, and the timer then finds nothing to expire.
  if (wall() >= it->second.ticket.expires) {
    open_.erase(it);
    closed(id, "expired");
    return std::unexpected("ticket " + std::to_string(id) + " expired");
  }
  bool secret_ticket = it->second.ticket.kind == "secret";
  std::string_view outcome;
  // A secret fits only a secret ticket, a denial fits every ticket, and other decisions fit only
  // non-secret ones. A mismatch returns before anything is erased, so the ticket stays open for a
  // proper answer.
  if (std::holds_alternative<SecretAnswer>(a)) {
    if (!secret_ticket) return std::unexpected("ticket " + std::to_string(id) + " isn't a secret request");
    outcome = "approved";
  } else if (std::get<DecisionAnswer>(a).decision == Decision::Deny) {
    outcome = "denied";
  } else {
    if (secret_ticket) return std::unexpected("ticket " + std::to_string(id) + " requires secret input or denial");
    outcome = "approved";
  }
  // Moved out first, because erasing the entry would destroy the sender.
  auto reply = std::move(it->second.reply);
  open_.erase(it);
  if (reply) reply->send(std::move(a));
  closed(id, outcome);
  return {};
}

void Approvals::cancel(uint64_t id) {
  // erase() returns 0 for an unknown or already closed number, and then nothing is published.
  if (open_.erase(id)) closed(id, "cancelled");
}

void Approvals::withdraw(std::string_view port, uint64_t generation, const std::string& reason) {
  std::vector<uint64_t> gone;
  for (auto it = open_.begin(); it != open_.end();) {
    const Open& o = it->second;
    // A ticket opened without a generation is left alone. With `generation` 5, one asked under 4
    // is closed and one asked under 5 stays.
    if (o.ticket.port == port && o.generation && *o.generation < generation) {
      gone.push_back(it->first);
      note_withdrawn(it->first, reason);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  for (uint64_t id : gone) closed(id, "withdrawn", reason);
}

std::optional<std::string> Approvals::withdrawn(uint64_t id) const {
  auto it = withdrawn_.find(id);
  if (it == withdrawn_.end()) return std::nullopt;
  return it->second;
}

std::vector<Ticket> Approvals::list() const {
  std::vector<Ticket> out;
  out.reserve(open_.size());
  for (const auto& [id, o] : open_) out.push_back(o.ticket);
  return out;
}

void Approvals::remember(const Key& key) {
  prune_revoked();
  if (revoked_.contains(key.principal)) return;
  // A full set takes no new grant and evicts none; the agent is simply asked again next time.
  if (running(key.principal) && always_.size() < options_.limits.grants) always_.insert(key);
}

bool Approvals::always_allows(const Key& key) {
  if (running(key.principal)) return always_.contains(key);
  // Once the process is gone, all grants of this principal go, not just the one asked about.
  std::erase_if(always_, [&](const Key& k) { return k.principal == key.principal; });
  return false;
}

void Approvals::set_result(uint64_t id, TxnResult result) {
  auto it = results_.find(id);
  if (it == results_.end()) return;
  it->second.value.send_replace(std::move(result));
}

asio::awaitable<std::expected<std::optional<TxnResult>, std::string>> Approvals::result(
    uint64_t id, std::string principal, std::chrono::milliseconds wait) {
  auto it = results_.find(id);
  // Another agent's ticket gets the same refusal as a number that doesn't exist, so the caller
  // can't tell them apart.
  if (it == results_.end() || it->second.principal != principal)
    co_return std::unexpected("unknown ticket " + std::to_string(id));
  // From here on only rx is used, not `it`, since the entry may be erased during the wait.
  auto rx = it->second.value.subscribe();
  if (rx.borrow()) co_return rx.borrow();
  if (wait.count() <= 0) co_return std::nullopt;
  std::shared_ptr<zarv_rt::Clock> clock = options_.clock;
  // Fixed once, so going round the loop doesn't lengthen the wait.
  zarv_rt::Instant until = clock->now() + wait;
  for (;;) {
    auto got = co_await (rx.changed() || clock->wait_until(until));
    // Index 1 means the deadline came first. That and a false from changed() both return "nothing
    // yet" rather than an error.
    if (got.index() == 1 || !std::get<0>(got)) co_return std::nullopt;
    if (rx.borrow()) co_return rx.borrow();
  }
}

std::optional<std::string> Approvals::result_port(uint64_t id, std::string_view principal) const {
  auto it = results_.find(id);
  if (it == results_.end() || it->second.principal != principal) return std::nullopt;
  return it->second.port;
}

void Approvals::revoke_principal(const std::string& principal) {
  prune_revoked();
  // Revoking again restarts the period. remember() refuses grants while it lasts, so the ones
  // erased below can't come back through a late "always" answer.
  revoked_[principal] = now() + options_.limits.revocation;
  std::vector<uint64_t> cancelled;
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->second.ticket.principal == principal) {
      cancelled.push_back(it->first);
      note_withdrawn(it->first, std::string(REVOKED));
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(results_, [&](const auto& e) { return e.second.principal == principal; });
  std::erase_if(always_, [&](const Key& k) { return k.principal == principal; });
  for (uint64_t id : cancelled) closed(id, "cancelled", std::string(REVOKED));
}

bool Approvals::is_revoked(const std::string& principal) {
  prune_revoked();
  return revoked_.contains(principal);
}

}  // namespace zarv_daemon::approvals
