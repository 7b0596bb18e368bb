// The approvals registry: numbering, limits, answers, expiry, results, grants and revocation,
// with its clocks and lifetimes shortened by the test.
#include <gtest/gtest.h>

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/approvals/approvals.h"
#include "daemon/approvals/desktop.h"
#include "daemon/approvals/requests.h"
#include "daemon/writes/agent_control.h"
#include "support/test_clock.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarv_daemon::approvals::Approvals;
using zarv_daemon::approvals::DecisionAnswer;
using zarv_daemon::approvals::Desktop;
using zarv_daemon::approvals::Key;
using zarv_daemon::approvals::Limits;
using zarv_daemon::approvals::Options;
using zarv_daemon::approvals::SecretAnswer;
using zarv_daemon::approvals::SecretText;
using zarv_daemon::approvals::MAX_BODY;
using zarv_daemon::approvals::agent_running;
using zarv_daemon::approvals::escape_markup;
using zarv_daemon::approvals::find_program;
using zarv_daemon::approvals::first_ticket;
using zarv_daemon::approvals::secret_input;
using zarv_daemon::approvals::tickets;
using zarv_proto::Reply;
using zarv_proto::control::Context;
using zarv_proto::control::Decision;
using zarv_proto::control::TxnStatus;

// Holds a registry whose time and process checks the test controls: `wall` gives the seconds
// stamped on tickets, `clock` drives timers and waits, and `gone` decides which agents still run.
// The two clocks are separate, so moving one leaves the other alone. The registry's coroutines
// advance only inside run_for or run_until. The option callbacks capture `this`, so a rig must
// stay where it was built.
struct ApprovalsRig {
  asio::io_context io;
  zarv_rt::Broadcast<Reply>::Sender events;
  zarv_rt::Broadcast<Reply>::Receiver seen;
  uint64_t wall = 1000;
  // Stands still unless the test moves it: lifetimes end only when the test says so.
  std::shared_ptr<zarv_test::TestClock> clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  std::set<std::string> gone;  // principals whose process has ended
  Approvals::Shared reg;

  // Members are initialized in declaration order, so `seen` subscribes before the registry exists
  // and misses none of its events.
  explicit ApprovalsRig(Limits limits = {}) : events(zarv_rt::Broadcast<Reply>::make(1024).first), seen(events.subscribe()) {
    Options o;
    o.limits = limits;
    o.wall_seconds = [this] { return wall; };
    o.clock = clock;
    o.running = [this](std::string_view p) { return !gone.contains(std::string(p)); };
    // All bits set give the highest possible first number, 2^51, so tests can state ticket ids
    // exactly.
    o.random = [] { return std::array<uint8_t, 8>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}; };
    reg = *Approvals::make(events, io.get_executor(), o);
  }
  // Drains what was published since the last call, so a test can discard the opening events and
  // then look at the closings alone. Items that are not a Reply are dropped.
  std::vector<Reply> published() {
    std::vector<Reply> out;
    while (auto item = seen.try_recv())
      if (auto* r = std::get_if<Reply>(&*item)) out.push_back(*r);
    return out;
  }
  // Opens a ticket that the test expects to be accepted. ADD_FAILURE does not stop the test, but
  // value() then throws on the refused result, so the test ends there with the registry's message
  // already recorded.
  Approvals::Opened open(std::string principal = "bot#1", std::string kind = "exec", std::string port = "board") {
    auto o = reg->open(port, principal, kind, "uname", "linux");
    if (!o) ADD_FAILURE() << o.error();
    return std::move(o.value());
  }
  void run_for(std::chrono::milliseconds d) {
    // An io_context that ran out of work stays stopped, and a further run would return at once
    // without this restart.
    io.restart();
    io.run_for(d);
  }
  // Runs until `done` holds (a loaded machine may take a while; the limit only ends a hang).
  void run_until(const std::function<bool()>& done) {
    // The limit is measured in real time, because the rig's own clock stands still. Reaching it
    // reports nothing here, so callers check their condition again afterwards.
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < limit) run_for(5ms);
  }
};

// Builds the closing event a test expects to see. Without a reason it equals only an event that
// carries none.
Reply closed(uint64_t id, std::string outcome, std::optional<std::string> reason = std::nullopt) {
  return Reply::TicketClosed{id, std::move(outcome), std::move(reason)};
}

TEST(Approvals, FirstNumberFromRandomBitsThenConsecutive) {
  // The expected values fit the low 51 bits of the bytes read as a little-endian number, plus one.
  // All zeros give 1, all ones give 2^51, and in the third case the top bit falls outside the 51,
  // which leaves 1 + 1 = 2.
  EXPECT_EQ(first_ticket({0, 0, 0, 0, 0, 0, 0, 0}), 1u);
  EXPECT_EQ(first_ticket({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), (1ull << 51));
  EXPECT_EQ(first_ticket({1, 0, 0, 0, 0, 0, 0, 0x80}), 2u);

  ApprovalsRig f;
  auto a = f.open();
  auto b = f.open();
  EXPECT_EQ(a.ticket.id, 1ull << 51);
  // The second number is 2^51 + 1: the bound holds for the first number alone, and later ones just
  // count on.
  EXPECT_EQ(b.ticket.id, a.ticket.id + 1);
  EXPECT_EQ(a.ticket.created, 1000u);
  // With the default limits an exec ticket lives 120 s from the wall clock's 1000, while floor and
  // secret tickets live 60 s.
  EXPECT_EQ(a.ticket.expires, 1120u);
  EXPECT_EQ(f.open("bot#1", "floor").ticket.expires, 1060u);
  EXPECT_EQ(f.open("bot#1", "secret").ticket.expires, 1060u);
  auto pub = f.published();
  ASSERT_EQ(pub.size(), 4u);
  EXPECT_EQ(pub[0], Reply(Reply::Ticket{a.ticket}));

  // The real source gives a number in range.
  asio::io_context io;
  auto real = Approvals::make(zarv_rt::Broadcast<Reply>::make(4).first, io.get_executor());
  ASSERT_TRUE(real);
  auto t = (*real)->open("p", "a", "exec", "x", "linux");
  ASSERT_TRUE(t);
  EXPECT_GE(t->ticket.id, 1u);
  EXPECT_LE(t->ticket.id, 1ull << 51);

  Options broken;
  // Without random bits make returns an error and no registry, rather than starting from a
  // predictable number.
  broken.random = [] { return std::nullopt; };
  auto refused = Approvals::make(zarv_rt::Broadcast<Reply>::make(4).first, io.get_executor(), broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "OS random source is required for approval identities");
}

TEST(Approvals, OpenLimitsInOrder) {
  Limits lim;
  // The numbers are chosen so that each refusal below has one possible cause. Two tickets of a#1
  // reach its own limit while only 2 of 4 are open. The ticket of b#2 then fills the three results
  // with 3 of 4 open, and the floor ticket of c#3 brings the open count to 4.
  lim.open = 4;
  lim.open_per_principal = 2;
  lim.results = 3;
  ApprovalsRig f(lim);
  f.open("a#1");
  f.open("a#1");
  auto third = f.reg->open("board", "a#1", "exec", "x", "linux");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "too many open approval requests for this agent");
  // Results are full (3 waiting writes): a new ticket is refused until one of them has its outcome.
  auto b = f.open("b#2");
  // A floor ticket keeps no result of its own, yet it is refused as well while the results are
  // full of waiting writes.
  auto full = f.reg->open("board", "c#3", "floor", "x", "linux");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "too many pending approval requests; try again later");
  f.reg->set_result(b.ticket.id, zarv_proto::control::TxnResult::make("board", TxnStatus::Done, Context::Linux));
  f.open("c#3", "floor");
  auto over = f.reg->open("board", "d#4", "floor", "x", "linux");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "too many open approval requests");
  f.reg->revoke_principal("d#4");
  // Cancelling the oldest ticket frees a place, so the open limit can no longer be what refuses
  // d#4 and only the revocation remains.
  f.reg->cancel(f.reg->list().front().id);
  auto revoked = f.reg->open("board", "d#4", "floor", "x", "linux");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), "the agent's access was revoked");
}

TEST(Approvals, FinishedResultsEvictedFirst) {
  Limits lim;
  lim.results = 2;
  ApprovalsRig f(lim);
  auto a = f.open("a#1");
  auto b = f.open("b#2");
  // The newer ticket gets its outcome while the older one still waits. With room for two results,
  // opening a third must drop b, the finished one, and not a, the oldest.
  f.reg->set_result(b.ticket.id, zarv_proto::control::TxnResult::make("board", TxnStatus::Done, Context::Linux));
  auto c = f.open("c#3");
  EXPECT_EQ(f.reg->result_port(a.ticket.id, "a#1"), "board");
  EXPECT_EQ(f.reg->result_port(b.ticket.id, "b#2"), std::nullopt);
  EXPECT_EQ(f.reg->result_port(c.ticket.id, "c#3"), "board");
}

TEST(Approvals, AnswerTable) {
  ApprovalsRig f;
  auto exec = f.open("bot#1", "exec");
  auto secret = f.open("bot#1", "secret");
  auto id = [](const Approvals::Opened& o) { return std::to_string(o.ticket.id); };

  // An answer of the wrong kind is refused without closing the ticket, so the right answer can
  // still follow.
  auto r = f.reg->answer(exec.ticket.id, SecretAnswer{SecretText("pw"), "me"});
  EXPECT_EQ(r.error(), "ticket " + id(exec) + " isn't a secret request");
  // A secret ticket takes secret text or a denial. Approving it with a decision would leave the
  // asker without the text it needs.
  r = f.reg->answer(secret.ticket.id, DecisionAnswer{zarv_proto::control::Decision::Always, "me"});
  EXPECT_EQ(r.error(), "ticket " + id(secret) + " requires secret input or denial");
  EXPECT_EQ(f.reg->list().size(), 2u);  // both still open

  ASSERT_TRUE(f.reg->answer(exec.ticket.id, DecisionAnswer{zarv_proto::control::Decision::Once, "me"}));
  ASSERT_TRUE(f.reg->answer(secret.ticket.id, SecretAnswer{SecretText("pw"), "me"}));
  // The first accepted answer closes the ticket. A second one is refused, even a denial, and
  // cannot change what was delivered.
  r = f.reg->answer(exec.ticket.id, DecisionAnswer{zarv_proto::control::Decision::Deny, "me"});
  EXPECT_EQ(r.error(), "no open ticket " + id(exec));

  // The answer is in the channel as soon as answer() returns, with no run of the io_context
  // between.
  auto got = exec.answer.try_recv();
  ASSERT_TRUE(got);
  // The name delivered is that of the person who answered, not of the agent that asked.
  EXPECT_EQ(std::get<DecisionAnswer>(*got).principal, "me");
  auto typed = secret.answer.try_recv();
  ASSERT_TRUE(typed);
  EXPECT_EQ(std::get<SecretAnswer>(*typed).text.view(), "pw");

  auto pub = f.published();
  ASSERT_EQ(pub.size(), 4u);
  EXPECT_EQ(pub[2], closed(exec.ticket.id, "approved"));
  // A typed secret closes its ticket as "approved", and the event carries the id and outcome but
  // not the text.
  EXPECT_EQ(pub[3], closed(secret.ticket.id, "approved"));

  auto denied = f.open("bot#1", "secret");
  ASSERT_TRUE(f.reg->answer(denied.ticket.id, DecisionAnswer{zarv_proto::control::Decision::Deny, "me"}));
  EXPECT_EQ(f.published().back(), closed(denied.ticket.id, "denied"));
}

TEST(Approvals, AnswerAtTheExpiresSecondClosesAsExpired) {
  ApprovalsRig f;
  auto t = f.open();
  // One second before the first ticket's end a second one is opened. Its own end is 120 s later,
  // so it must survive the moment that closes the first.
  f.wall = t.ticket.expires - 1;
  auto late = f.open();
  // Only the wall clock moves and the io_context never runs, so no timer can close the ticket. It
  // is answer() itself that compares the times, and the `expires` second already counts as too
  // late.
  f.wall = t.ticket.expires;
  auto r = f.reg->answer(t.ticket.id, DecisionAnswer{zarv_proto::control::Decision::Once, "me"});
  EXPECT_EQ(r.error(), "ticket " + std::to_string(t.ticket.id) + " expired");
  EXPECT_EQ(f.published().back(), closed(t.ticket.id, "expired"));
  EXPECT_FALSE(t.answer.try_recv());
  // The sender is gone without having sent anything, which is how a waiting asker learns that no
  // answer will come.
  EXPECT_TRUE(t.answer.is_terminated());
  EXPECT_TRUE(f.reg->answer(late.ticket.id, DecisionAnswer{zarv_proto::control::Decision::Once, "me"}));
}

TEST(Approvals, TimerExpiresThenResultRetentionEnds) {
  Limits lim;
  lim.long_life = 1000ms;
  lim.short_life = 10ms;
  lim.retention = 1000ms;
  ApprovalsRig f(lim);
  auto write = f.open("bot#1", "exec");
  auto floor = f.open("bot#1", "floor");
  // Both lifetime timers must be asleep before the clock moves. A timer that started after the
  // advance could count its lifetime from the later time.
  f.run_until([&] { return f.clock->sleepers() == 2; });
  // No time passes: nothing expires, however long the test runs.
  f.run_for(20ms);
  EXPECT_EQ(f.reg->list().size(), 2u);
  f.clock->advance(10ms);
  f.run_until([&] { return f.reg->list().size() < 2; });
  ASSERT_EQ(f.reg->list().size(), 1u);
  EXPECT_EQ(f.reg->list()[0].id, write.ticket.id);
  // Together with the first 10 ms this makes 999 ms, one short of the exec ticket's life. The
  // further 1 ms below reaches it.
  f.clock->advance(989ms);
  f.run_for(20ms);
  EXPECT_EQ(f.reg->list().size(), 1u) << "the write's ticket lives its whole life";
  f.clock->advance(1ms);
  f.run_until([&] { return f.reg->list().empty(); });
  auto pub = f.published();
  ASSERT_EQ(pub.size(), 4u);
  EXPECT_EQ(pub[2], closed(floor.ticket.id, "expired"));
  EXPECT_EQ(pub[3], closed(write.ticket.id, "expired"));
  // Exactly one closing each: a late cancel publishes nothing.
  f.reg->cancel(write.ticket.id);
  EXPECT_TRUE(f.published().empty());
  EXPECT_EQ(f.reg->result_port(write.ticket.id, "bot#1"), "board");
  EXPECT_EQ(f.reg->result_port(floor.ticket.id, "bot#1"), std::nullopt);  // floors keep no result
  // Keeping the result is a sleep of its own that follows the ticket's closing, so the 1000 ms of
  // retention are counted from there. The test waits for that sleep before moving the clock, for
  // the same reason as above.
  f.run_until([&] { return f.clock->sleepers() == 1; });
  f.clock->advance(999ms);
  f.run_for(20ms);
  EXPECT_EQ(f.reg->result_port(write.ticket.id, "bot#1"), "board") << "kept for the whole retention";
  f.clock->advance(1ms);
  f.run_until([&] { return !f.reg->result_port(write.ticket.id, "bot#1"); });
  EXPECT_EQ(f.reg->result_port(write.ticket.id, "bot#1"), std::nullopt);
}

TEST(Approvals, ResultWaitsAndBelongsToItsPrincipal) {
  ApprovalsRig f;
  auto t = f.open("bot#1");
  using Got = std::expected<std::optional<zarv_proto::control::TxnResult>, std::string>;
  std::vector<Got> got;
  auto ask = [&](std::string principal, std::chrono::milliseconds wait) {
    // The coroutine runs after `ask` has returned, so `principal` and `wait` are captured by copy.
    // The ticket and `got` belong to the test body and outlive it.
    asio::co_spawn(f.io, [&, principal, wait]() -> asio::awaitable<void> {
      got.push_back(co_await f.reg->result(t.ticket.id, principal, wait));
    }, asio::detached);
  };
  // These three requests start in order. The first two don't wait and so fill got[0] and got[1],
  // while the third stays suspended because the clock is frozen.
  ask("other#2", 0ms);
  ask("bot#1", 0ms);
  ask("bot#1", 5000ms);
  f.run_until([&] { return got.size() >= 2; });
  ASSERT_EQ(got.size(), 2u);
  // Another agent's ticket gives the same error as a number that does not exist, so the asker
  // can't learn that the ticket is there.
  EXPECT_EQ(got[0].error(), "unknown ticket " + std::to_string(t.ticket.id));
  // A known ticket without an outcome gives an empty value, not an error, which tells the caller
  // to ask again later.
  EXPECT_EQ(got[1], Got(std::nullopt));
  auto done = zarv_proto::control::TxnResult::make("board", TxnStatus::Done, Context::Linux);
  // The clock has not moved, so the suspended request can only be woken by the result itself and
  // not by its 5000 ms limit.
  f.reg->set_result(t.ticket.id, done);
  f.run_until([&] { return got.size() >= 3; });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], Got(done));
  // Reading a result does not use it up: a later request gets the same one.
  ask("bot#1", 0ms);
  f.run_until([&] { return got.size() >= 4; });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], Got(done));
  // A wait on a result that never comes ends empty at its limit, not before.
  auto open = f.open("bot#1");
  got.clear();
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    got.push_back(co_await f.reg->result(open.ticket.id, "bot#1", 5000ms));
  }, asio::detached);
  f.run_until([&] { return f.clock->sleepers() == 3; });  // two ticket timers and the wait
  f.clock->advance(4999ms);
  f.run_for(20ms);
  EXPECT_TRUE(got.empty());
  f.clock->advance(1ms);
  f.run_until([&] { return !got.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Got(std::nullopt));
}

TEST(Approvals, GrantsNeedARunningAgentAndItsGeneration) {
  ApprovalsRig f;
  // A grant holds for the exact request. Below, another generation of the port or a longer payload
  // that merely begins with "reboot" finds no grant.
  Key k{7, "bot#1", "board", "exec", "reboot", "linux"};
  EXPECT_FALSE(f.reg->always_allows(k));
  f.reg->remember(k);
  EXPECT_TRUE(f.reg->always_allows(k));
  Key other_gen = k;
  other_gen.generation = 8;
  EXPECT_FALSE(f.reg->always_allows(other_gen));
  Key other_payload = k;
  other_payload.payload = "reboot now";
  EXPECT_FALSE(f.reg->always_allows(other_payload));
  // The agent's process ended: its grants go, and stay gone when it seems back.
  f.gone.insert("bot#1");
  EXPECT_FALSE(f.reg->always_allows(k));
  // The process is reported as running again, so a registry that had only hidden the grant would
  // now allow the request.
  f.gone.clear();
  EXPECT_FALSE(f.reg->always_allows(k));
  f.gone.insert("bot#1");
  // Remembering a grant for an agent that has ended stores nothing, so it does not come to life
  // when the agent seems to run again.
  f.reg->remember(k);
  f.gone.clear();
  EXPECT_FALSE(f.reg->always_allows(k));
}

TEST(Approvals, RevocationCancelsInOrderAndLasts) {
  ApprovalsRig f;
  auto a = f.open("bot#1");
  auto b = f.open("bot#1", "floor");
  auto c = f.open("bot#1");
  auto keep = f.open("friend#2");
  f.reg->remember(Key{1, "bot#1", "board", "exec", "x", "linux"});
  // Discards the four opening events, so the next call returns the closings alone.
  f.published();
  f.reg->revoke_principal("bot#1");
  auto pub = f.published();
  ASSERT_EQ(pub.size(), 3u);
  const std::string revoked = "the agent's access was revoked";
  // The closings come in the order the tickets were opened, whatever their kind.
  EXPECT_EQ(pub[0], closed(a.ticket.id, "cancelled", revoked));
  EXPECT_EQ(pub[1], closed(b.ticket.id, "cancelled", revoked));
  EXPECT_EQ(pub[2], closed(c.ticket.id, "cancelled", revoked));
  // The reason outlives the ticket, so that a late answer can say why it was withdrawn instead of
  // reporting an unknown number.
  EXPECT_EQ(f.reg->withdrawn(a.ticket.id), revoked);
  auto late = f.reg->answer(a.ticket.id, DecisionAnswer{Decision::Once, "me@host"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "ticket " + std::to_string(a.ticket.id) + " was withdrawn: " + revoked);
  EXPECT_TRUE(a.answer.is_terminated());
  // A ticket that timed out keeps its result entry for a while, but revocation removes it at once.
  EXPECT_EQ(f.reg->result_port(a.ticket.id, "bot#1"), std::nullopt);
  EXPECT_FALSE(f.reg->always_allows(Key{1, "bot#1", "board", "exec", "x", "linux"}));
  EXPECT_EQ(f.reg->list().size(), 1u);
  EXPECT_TRUE(f.reg->is_revoked("bot#1"));
  f.reg->remember(Key{1, "bot#1", "board", "exec", "x", "linux"});
  // A revocation lasts 600 s. The io_context never runs in this test, so the end is found by
  // comparing times when asked and not by a timer.
  f.clock->advance(599s);
  EXPECT_TRUE(f.reg->is_revoked("bot#1"));
  f.clock->advance(1s);
  EXPECT_FALSE(f.reg->is_revoked("bot#1"));
  EXPECT_TRUE(f.reg->open("board", "bot#1", "exec", "x", "linux"));
}

// A ticket asked under an older generation of its port is closed "withdrawn" with the change's
// reason the moment the port moves on; other ports' tickets and later ones stay. The reason is
// kept for a late answer until the ticket's retention ends.
TEST(Approvals, AChangeOfThePortWithdrawsTheTicketsAskedBeforeIt) {
  ApprovalsRig f;
  // Like the rig's open, but it also binds the ticket to a generation of its port. With nullopt
  // the ticket is bound to none.
  auto open = [&](std::string port, std::string kind, std::optional<uint64_t> generation) {
    auto o = f.reg->open(port, "bot#1", kind, "uname", "linux", generation);
    if (!o) ADD_FAILURE() << o.error();
    return std::move(o.value());
  };
  auto exec = open("board", "exec", 3);
  auto floor = open("board", "floor", 3);
  auto later = open("board", "exec", 4);
  auto elsewhere = open("other", "exec", 3);
  auto unbound = open("board", "secret", std::nullopt);
  (void)f.published();
  f.run_until([&] { return f.clock->sleepers() == 5; });  // every ticket's timer runs

  const std::string why = "the port's mode changed to observe";
  // Tickets of "board" with a generation below 4 close. The one asked at 4 stays, as does the
  // secret ticket, which has no generation to compare.
  f.reg->withdraw("board", 4, why);
  auto pub = f.published();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(pub[0], closed(exec.ticket.id, "withdrawn", why));
  EXPECT_EQ(pub[1], closed(floor.ticket.id, "withdrawn", why));
  // The JSON is spelled out because clients read these field names and the "withdrawn" outcome,
  // and comparing Reply values alone would not notice a renamed field.
  EXPECT_EQ(pub[0].to_json(), R"({"type":"ticket_closed","ticket":)" + std::to_string(exec.ticket.id) +
                                  R"(,"outcome":"withdrawn","reason":"the port's mode changed to observe"})");
  EXPECT_TRUE(exec.answer.is_terminated());
  std::vector<uint64_t> left;
  for (const auto& t : f.reg->list()) left.push_back(t.id);
  EXPECT_EQ(left, (std::vector<uint64_t>{later.ticket.id, elsewhere.ticket.id, unbound.ticket.id}));

  for (uint64_t id : {exec.ticket.id, floor.ticket.id}) {
    auto late = f.reg->answer(id, DecisionAnswer{Decision::Once, "me@host"});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "ticket " + std::to_string(id) + " was withdrawn: " + why);
  }
  // A closing the person caused keeps its outcome and says no reason.
  ASSERT_TRUE(f.reg->answer(later.ticket.id, DecisionAnswer{Decision::Deny, "me@host"}));
  EXPECT_EQ(f.published().back(), closed(later.ticket.id, "denied"));
  EXPECT_EQ(f.reg->withdrawn(later.ticket.id), std::nullopt);

  // Forgotten with the ticket's retention.
  f.clock->advance(120s);
  f.run_until([&] { return f.clock->sleeping_beyond(599s); });
  f.clock->advance(600s);
  f.run_until([&] { return !f.reg->withdrawn(exec.ticket.id) && !f.reg->withdrawn(floor.ticket.id); });
  EXPECT_EQ(f.reg->withdrawn(exec.ticket.id), std::nullopt);
  // With the reason forgotten, the number is treated like one that was never given out.
  auto forgotten = f.reg->answer(exec.ticket.id, DecisionAnswer{Decision::Once, "me@host"});
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error(), "no open ticket " + std::to_string(exec.ticket.id));
}

// What a ticket says of its expiry is what its timer does, also with lifetimes set otherwise.
TEST(Approvals, ATicketsExpiryIsItsLifetime) {
  Limits lim;
  lim.long_life = 300s;
  lim.short_life = 1500ms;
  ApprovalsRig f(lim);
  EXPECT_EQ(f.open("bot#1", "exec").ticket.expires, 1300u);
  // The wall clock counts whole seconds, so 1.5 s is rounded up: 1000 + 2 = 1002. Rounding down
  // would announce an end before the timer's.
  EXPECT_EQ(f.open("bot#1", "floor").ticket.expires, 1002u);
}

// The number after '#' is taken as a process id. A principal without a usable one counts as
// running, since nothing shows that it ended. Zero and negative numbers count as ended: in POSIX
// signal calls they stand for process groups, not for one process.
TEST(Approvals, AgentRunningProbe) {
  std::string me = "x#" + std::to_string(::getpid());
  struct Case {
    std::string principal;
    bool running;
  } cases[] = {
      {"bot", true},         {"bot#", true},           {"bot#abc", true}, {"bot#99999999999", true},
      {"bot#0", false},      {"bot#-5", false},         {me, true},        {"a#b#" + std::to_string(::getpid()), true},
      {"bot#+1", true},  // init: EPERM or success, either way running
  };
  for (const auto& c : cases) EXPECT_EQ(agent_running(c.principal), c.running) << c.principal;
  // A process that has ended.
  pid_t child = ::fork();
  // _exit leaves the child without running the exit handlers or flushing the output buffers it
  // inherited from the test program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The child had to be reaped first, because a process that has exited still holds its id until
  // its parent waits for it.
  EXPECT_FALSE(agent_running("bot#" + std::to_string(child)));
}

TEST(Approvals, ListingFitsOneFrameWithWholeTickets) {
  ApprovalsRig f;
  std::string big(300000, 'x');
  // Each ticket has its own principal, which keeps the limit per agent out of this test.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.reg->open("board", "bot#" + std::to_string(i), "exec", big, "linux"));
  ASSERT_TRUE(f.reg->open("lab", "bot#9", "exec", "small", "linux"));
  auto all = f.reg->list();
  auto reply = tickets(all, std::nullopt);
  auto& listed = std::get<Reply::Tickets>(reply.value).tickets;
  // Three payloads of 300000 bytes fit and a fourth does not. The small sixth ticket is missing
  // too, since the listing stops at the first ticket that does not fit and so is always the oldest
  // ones in order.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_LE(reply.to_json().size(), MAX_BODY);
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].id, all[i].id);
    EXPECT_EQ(listed[i].payload, big);
  }
  // A confined connection sees its own ports only.
  auto lab = tickets(all, std::vector<std::string>{"lab"});
  ASSERT_EQ(std::get<Reply::Tickets>(lab.value).tickets.size(), 1u);
  EXPECT_EQ(std::get<Reply::Tickets>(lab.value).tickets[0].payload, "small");
  // Exactly at the limit fits; one byte less does not.
  Reply one = tickets({all[5]}, std::nullopt);
  size_t exact = one.to_json().size();
  EXPECT_EQ(std::get<Reply::Tickets>(tickets({all[5]}, std::nullopt, exact).value).tickets.size(), 1u);
  // When not even one ticket fits, the reply is an empty list and neither an error nor a shortened
  // ticket.
  EXPECT_TRUE(std::get<Reply::Tickets>(tickets({all[5]}, std::nullopt, exact - 1).value).tickets.empty());
}

TEST(Approvals, SecretInputWipesTheRequestBuffer) {
  ApprovalsRig f;
  auto t = f.open("bot#1", "exec");
  std::string data = "hunter2";
  // The ticket is of the wrong kind, so the answer is refused. The caller's buffer must be wiped
  // on this path as well as on success.
  auto r = secret_input(*f.reg, t.ticket.id, data, "me");
  EXPECT_EQ(std::get<Reply::Error>(r.value).message, "ticket " + std::to_string(t.ticket.id) + " isn't a secret request");
  EXPECT_TRUE(data.empty());
  // Looks at the string's whole storage: clearing a string sets its length to zero but leaves the
  // characters in memory, so empty() alone would not show a wipe.
  std::string_view raw(data.data(), data.capacity());
  EXPECT_EQ(raw.find("hunter"), std::string_view::npos);
}

TEST(Desktop, MarkupEscapedAndProgramFound) {
  // The '&' of the inserted entities must not be escaped again, or "<" would come out as
  // "&amp;lt;".
  EXPECT_EQ(escape_markup("a<b>&c"), "a&lt;b&gt;&amp;c");
  // A directory that does not exist and an empty entry don't end the search, which goes on to
  // /bin.
  EXPECT_EQ(find_program("sh", "/nonexistent::/bin"), "/bin/sh");
  EXPECT_EQ(find_program("sh", ""), std::nullopt);
  EXPECT_EQ(find_program("no-such-program-here", "/bin:/usr/bin"), std::nullopt);
}

TEST(CancelTicket, CancelsUnlessDisarmed) {
  ApprovalsRig f;
  auto a = f.open("bot#1", "floor");
  auto b = f.open("bot#1", "secret");
  f.published();
  { zarv_daemon::txn::CancelTicket guard(f.reg, a.ticket.id); }
  {
    // The guard cancels its ticket on leaving the scope. Disarming it first leaves the ticket
    // open, as needed once the ticket's fate is settled elsewhere.
    zarv_daemon::txn::CancelTicket guard(f.reg, b.ticket.id);
    guard.disarm();
  }
  auto pub = f.published();
  ASSERT_EQ(pub.size(), 1u);
  // This cancellation carries no reason, unlike one caused by a revocation.
  EXPECT_EQ(pub[0], closed(a.ticket.id, "cancelled"));
  EXPECT_TRUE(a.answer.is_terminated());
  EXPECT_EQ(f.reg->list().size(), 1u);
}

TEST(CancelTicket, FloorSecondsClampedAndMinutesRoundedUp) {
  struct Case {
    uint32_t asked, seconds, minutes;
  } cases[] = {{0, 30, 1}, {30, 30, 1}, {60, 60, 1}, {61, 61, 2}, {3600, 3600, 60}, {86400, 3600, 60}};
  for (const auto& c : cases) {
    auto t = zarv_daemon::txn::floor_time(c.asked);
    EXPECT_EQ(t.seconds, c.seconds) << c.asked;
    EXPECT_EQ(t.minutes, c.minutes) << c.asked;
  }
}

}  // namespace
