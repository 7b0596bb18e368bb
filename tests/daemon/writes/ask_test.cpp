// The approval road of an asked write: the ticket, the notification, the person's answer, the
// pending reply and the outcome kept for txn_status, against a fake port actor.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/approvals/approvals.h"
#include "daemon/approvals/desktop.h"
#include "daemon/writes/write_road.h"
#include "proto/json.h"
#include "support/test_clock.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zarv_daemon;
using approvals::DecisionAnswer;
using zarv_proto::Reply;
using zarv_proto::control::Context;
using zarv_proto::control::Decision;
using zarv_proto::control::TxnResult;
using zarv_proto::control::TxnStatus;

// Runs the code under test, the fake port actor and the asks on one io_context in the test's own
// thread. Nothing moves until one of the run functions is called, so a test can look at the state
// between two steps. The coroutines hold pointers into the harness, so it must stay where it is
// while they run.
struct AskHarness {
  asio::io_context io;
  std::shared_ptr<approvals::Approvals> reg;
  approvals::RecordingDesktop desktop;
  std::optional<daemon::PortHandle> port;
  // Optional so that the fake actor can destroy it on Stop; a test sees the closed port by the
  // empty value.
  std::optional<zarv_rt::Mailbox<actor::ActorMsg>::Receiver> inbox;
  std::optional<zarv_rt::Watch<actor::Status>::Sender> status;
  std::vector<std::string> journal;     // "txn" details posted to the port
  std::vector<std::string> decisions;   // decisions of submitted transactions
  std::vector<Reply> replies;
  // Stands still: the ask's wait and the ticket's life end only when the test moves it.
  std::shared_ptr<zarv_test::TestClock> clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});

  explicit AskHarness(approvals::Limits limits = {}) {
    approvals::Options o;
    o.limits = limits;
    o.clock = clock;
    o.running = [](std::string_view) { return true; };
    reg = *approvals::Approvals::make(zarv_rt::Broadcast<Reply>::make(64).first, io.get_executor(), o);
    auto [tx, rx] = zarv_rt::Mailbox<actor::ActorMsg>::make();
    auto [stx, srx] = zarv_rt::Watch<actor::Status>::make(actor::Status{});
    port.emplace(daemon::PortHandle{"board", tx, srx, "/nonexistent", std::make_shared<std::atomic<uint32_t>>(0), true,
                                     nullptr});
    inbox.emplace(std::move(rx));
    status.emplace(std::move(stx));
    asio::co_spawn(io, fake_actor(), asio::detached);
  }

  // Runs transactions at once with the output "hi"; keeps journal records.
  asio::awaitable<void> fake_actor() {
    while (auto msg = co_await inbox->recv()) {
      if (auto* s = std::get_if<actor::ActorMsg::Submit>(&msg->value)) {
        // Only the decision is noted, not a journal record. A test can so tell what the road
        // itself posted from what an actor would have journaled.
        decisions.push_back(s->request->decision);
        // No ticket is set on this result. The ticket number that a reply carries later must have
        // been added by the road.
        auto r = TxnResult::make("board", TxnStatus::Done, Context::Linux);
        r.output = "hi";
        s->request->reply.send(r);
      } else if (auto* e = std::get_if<actor::ActorMsg::Event>(&msg->value)) {
        // An event without a detail is kept as an empty string, so it still counts in the
        // journal's size.
        journal.push_back(e->detail.value_or(""));
      } else if (std::holds_alternative<actor::ActorMsg::Stop>(msg->value)) {
        inbox.reset();  // the port's actor has ended: its channel is closed
        co_return;
      }
    }
  }

  // Builds the ask that all tests share. It is asked under 3, in the key as well as in the
  // generation: the withdrawals below with 3 leave its ticket open, those with 4 or 9 close it.
  txn::Ask ask(std::chrono::milliseconds wait, bool notify = false) {
    txn::WriteJob job{.approvals = reg,
                      .principal = "bot#1",
                      .kind_name = "exec",
                      .payload = "reboot <now>",
                      .port = *port,
                      .context = Context::Linux,
                      .key = approvals::Key{3, "bot#1", "board", "exec", "reboot <now>", "linux"},
                      .generation = 3,
                      .steps = actor::TxnKind::Exec{"reboot <now>", 1000ms, 256, false},
                      .timeout = 1000ms,
                      .grace = 100ms,
                      .clock = clock};
    return txn::Ask{.approvals = reg, .desktop = &desktop, .notify = notify, .job = std::move(job), .wait = wait};
  }
  void start(txn::Ask a) {
    // The ask is moved into the coroutine's own lambda, since the caller's copy is gone before the
    // coroutine first runs. The lambda is mutable because ask_human takes the ask by move.
    asio::co_spawn(io, [this, a = std::move(a)]() mutable -> asio::awaitable<void> {
      replies.push_back(co_await txn::ask_human(std::move(a)));
    }, asio::detached);
  }
  void run_for(std::chrono::milliseconds d) {
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without running newly posted handlers.
    io.restart();
    io.run_for(d);
  }
  // Runs until `done` holds (a loaded machine may take a while; the limit only ends a hang).
  void run_until(const std::function<bool()>& done) {
    // Measured on the real clock, as the test clock stands still. Reaching the limit reports
    // nothing here; the caller's next check is what fails.
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < limit) run_for(5ms);
  }
  void started() {
    // Also ends on a reply, because a refused ask never opens a ticket and would otherwise use up
    // the whole limit.
    run_until([&] { return !reg->list().empty() || !replies.empty(); });
  }
  void replied() {
    run_until([&] { return !replies.empty(); });
  }
  uint64_t only_ticket() {
    auto open = reg->list();
    EXPECT_EQ(open.size(), 1u);
    // Gives 0 when no ticket is open, so the caller can go on after the recorded failure without
    // reading an empty list.
    return open.empty() ? 0 : open[0].id;
  }
  // Gives the kept outcome, or nothing both when the lookup is refused and when the write is still
  // undecided. The coroutine writes into locals by reference, so the function has to stay until
  // `asked` is set.
  std::optional<TxnResult> stored(uint64_t ticket) {
    std::optional<TxnResult> out;
    bool asked = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // A wait of 0ms asks for the present state only. The name must be that of the agent that
      // asked.
      auto r = co_await reg->result(ticket, "bot#1", 0ms);
      if (r && *r) out = **r;
      asked = true;
    }, asio::detached);
    run_until([&] { return asked; });
    return out;
  }
};

// std::get throws when the reply is of another kind, which fails the test without a separate
// check.
const TxnResult& txn_of(const Reply& r) { return std::get<Reply::Txn>(r.value).result; }

TEST(AskHuman, AnswerWithinTheWaitRepliesTheTransactionsResult) {
  // A new harness for each decision, so the standing grant left by Always can't reach another
  // round.
  for (Decision d : {Decision::Once, Decision::Always}) {
    AskHarness h;
    h.start(h.ask(5s, true));
    h.started();
    uint64_t ticket = h.only_ticket();
    ASSERT_EQ(h.desktop.notices.size(), 1u);
    EXPECT_EQ(h.desktop.notices[0].title, "Zarv: approval needed");
    EXPECT_EQ(h.desktop.notices[0].body, "bot#1 → board: reboot <now>");
    ASSERT_TRUE(h.reg->answer(ticket, DecisionAnswer{d, "me@host"}));
    h.replied();
    ASSERT_EQ(h.replies.size(), 1u);
    const auto& r = txn_of(h.replies[0]);
    EXPECT_EQ(r.status, TxnStatus::Done);
    EXPECT_EQ(r.output, "hi");
    // The fake actor left the ticket unset, so this number comes from the approval road.
    EXPECT_EQ(r.ticket, ticket);
    EXPECT_EQ(h.decisions, std::vector<std::string>{"approved by me@host"});
    EXPECT_TRUE(h.journal.empty());  // the actor journals what it ran
    EXPECT_EQ(h.stored(ticket), r);
    // Both answers run the write, but only Always leaves a grant behind for the same key.
    EXPECT_EQ(h.reg->always_allows(approvals::Key{3, "bot#1", "board", "exec", "reboot <now>", "linux"}),
              d == Decision::Always);
  }
}

TEST(AskHuman, DenialIsJournaledAndNamesThePerson) {
  AskHarness h;
  h.start(h.ask(5s));
  h.started();
  EXPECT_TRUE(h.desktop.notices.empty());
  ASSERT_TRUE(h.reg->answer(h.only_ticket(), DecisionAnswer{Decision::Deny, "me@host"}));
  h.replied();
  // The journal record travels through the port's mailbox and may arrive after the reply, so it
  // gets its own wait.
  h.run_until([&] { return !h.journal.empty(); });
  ASSERT_EQ(h.replies.size(), 1u);
  EXPECT_EQ(txn_of(h.replies[0]).status, TxnStatus::Denied);
  EXPECT_EQ(txn_of(h.replies[0]).reason, "me@host said no");
  // No transaction reached the actor.
  EXPECT_TRUE(h.decisions.empty());
  ASSERT_EQ(h.journal.size(), 1u);
  // Compared as a whole string, which also fixes the order of the keys.
  EXPECT_EQ(h.journal[0],
            R"({"principal":"bot#1","kind":"exec","payload":"reboot <now>","decision":"me@host said no","outcome":"Denied"})");
}

TEST(AskHuman, PendingAfterTheWaitThenTheOutcomeIsKept) {
  AskHarness h;
  h.start(h.ask(50ms));
  // Both sleeps must be registered before the clock moves. Advancing earlier could miss one that
  // starts later, and its 50ms would then never pass.
  h.run_until([&] { return h.clock->sleepers() == 2; });  // the ticket's life and the ask's wait
  // Lets real time go by while the test clock stands still, so a reply that depended on real time
  // would show up here.
  h.run_for(20ms);
  EXPECT_TRUE(h.replies.empty()) << "no reply before the wait is over";
  // Exactly the ask's wait. The ticket lives longer, so it is still open when only_ticket looks
  // for it below.
  h.clock->advance(50ms);
  h.replied();
  ASSERT_EQ(h.replies.size(), 1u);
  uint64_t ticket = h.only_ticket();
  const auto& pending = txn_of(h.replies[0]);
  EXPECT_EQ(pending.status, TxnStatus::Pending);
  EXPECT_EQ(pending.reason, "waiting for the human; poll txn_status");
  EXPECT_EQ(pending.ticket, ticket);
  EXPECT_EQ(pending.context, Context::Linux);
  EXPECT_FALSE(h.stored(ticket));
  // The task lives on and runs the write once the person answers.
  ASSERT_TRUE(h.reg->answer(ticket, DecisionAnswer{Decision::Once, "me@host"}));
  // The condition itself runs the io_context through stored. This works because run_until calls it
  // between two runs and not from inside a handler.
  h.run_until([&] { return h.stored(ticket).has_value(); });
  auto kept = h.stored(ticket);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, TxnStatus::Done);
  EXPECT_EQ(kept->ticket, ticket);
}

// Whoever asked to be told hears of the ticket as soon as it is open, before any answer and
// long before the wait ends; the pending reply names the same ticket.
TEST(AskHuman, TheTicketIsToldAtOnce) {
  AskHarness h;
  std::vector<zarv_proto::control::Ticket> told;
  txn::Ask a = h.ask(50ms);
  a.notice = [&told](const zarv_proto::control::Ticket& t) -> asio::awaitable<void> {
    told.push_back(t);
    co_return;
  };
  h.start(std::move(a));
  // The clock hasn't been moved yet, so the notice can't be the result of a timeout.
  h.run_until([&] { return !told.empty(); });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(h.replies.empty());
  auto open = h.reg->list();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(told[0], open[0]);
  EXPECT_EQ(told[0].expires, told[0].created + 120) << "the ticket's own end, not the ask's wait";
  h.run_until([&] { return h.clock->sleepers() == 2; });
  h.clock->advance(50ms);
  h.replied();
  ASSERT_EQ(h.replies.size(), 1u);
  EXPECT_EQ(txn_of(h.replies[0]).status, TxnStatus::Pending);
  EXPECT_EQ(txn_of(h.replies[0]).ticket, told[0].id);
  // Checked again after the pending reply, which must not bring a second notice.
  EXPECT_EQ(told.size(), 1u);
}

TEST(AskHuman, NoAnswerBeforeTheTicketExpires) {
  approvals::Limits lim;
  // Shorter than the 5s the ask waits, so the ticket ends first. Advancing by 50ms leaves 4950ms
  // of the wait, and the reply is a final Denied instead of Pending.
  lim.long_life = 50ms;
  AskHarness h(lim);
  h.start(h.ask(5s));
  h.run_until([&] { return h.clock->sleepers() == 2; });
  h.clock->advance(50ms);
  h.replied();
  h.run_until([&] { return !h.journal.empty(); });
  ASSERT_EQ(h.replies.size(), 1u);
  EXPECT_EQ(txn_of(h.replies[0]).status, TxnStatus::Denied);
  EXPECT_EQ(txn_of(h.replies[0]).reason, "no answer from the human in time");
  ASSERT_EQ(h.journal.size(), 1u);
  EXPECT_NE(h.journal[0].find(R"("decision":"no answer from the human in time","outcome":"Denied")"),
            std::string::npos);
}

// A change of who may write closes the waiting ticket at once with its true reason: the write
// is denied and journaled with it, and a person answering later is told it was withdrawn and
// why. Revoking the agent is told as such, never as "no answer from the human in time".
TEST(AskHuman, ATicketVoidedByAChangeIsWithdrawnWithItsReason) {
  // `why` is the bare reason. The reply and the journal put "withdrawn: " before it, and a late
  // answer is given it after the ticket's number.
  struct Case {
    const char* name;
    std::function<void(approvals::Approvals&)> change;
    std::string why;
  };
  // The first case's lambda keeps a reference to this string, so it has to be declared before the
  // cases and outlive them.
  const std::string observe = "the port's mode changed to observe";
  const Case cases[] = {
      {"mode flip", [&](approvals::Approvals& r) { r.withdraw("board", 4, observe); }, observe},
      {"freeze", [](approvals::Approvals& r) { r.withdraw("board", 9, "all ports were frozen by the human"); },
       "all ports were frozen by the human"},
      {"take back", [](approvals::Approvals& r) { r.withdraw("board", 4, "the human took the console back"); },
       "the human took the console back"},
      {"settings reload", [](approvals::Approvals& r) { r.withdraw("board", 4, "the port's settings changed"); },
       "the port's settings changed"},
      {"login change", [](approvals::Approvals& r) { r.withdraw("board", 4, "the console changed from linux to login"); },
       "the console changed from linux to login"},
      {"revoke", [](approvals::Approvals& r) { r.revoke_principal("bot#1"); }, "the agent's access was revoked"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AskHarness h;
    h.start(h.ask(5s));
    h.started();
    uint64_t ticket = h.only_ticket();
    // A change of another port, or one the ticket was already asked under, voids nothing.
    h.reg->withdraw("other", 99, "the port's mode changed to observe");
    // The right port, but the same number the ticket was asked under: only a newer one closes it.
    h.reg->withdraw("board", 3, "the port's mode changed to observe");
    EXPECT_EQ(h.reg->list().size(), 1u);

    k.change(*h.reg);
    // Looked at before the io_context runs again, so the ticket must be closed within the call
    // itself and not by a later handler.
    EXPECT_TRUE(h.reg->list().empty()) << "closed at once, not when its time runs out";
    h.replied();
    h.run_until([&] { return !h.journal.empty(); });
    ASSERT_EQ(h.replies.size(), 1u);
    EXPECT_EQ(txn_of(h.replies[0]).status, TxnStatus::Denied);
    EXPECT_EQ(txn_of(h.replies[0]).reason, "withdrawn: " + k.why);
    ASSERT_EQ(h.journal.size(), 1u);
    // The reason is pasted into the expected JSON as it is. That works while no reason holds a
    // character that JSON must escape, such as a double quote.
    EXPECT_NE(h.journal[0].find(R"("decision":"withdrawn: )" + k.why + R"(","outcome":"Denied")"), std::string::npos)
        << h.journal[0];
    EXPECT_TRUE(h.decisions.empty()) << "nothing was written";
    // The closed ticket must still be known with its reason; otherwise a late answer could only be
    // told that there is no such ticket.
    auto late = h.reg->answer(ticket, DecisionAnswer{Decision::Once, "me@host"});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "ticket " + std::to_string(ticket) + " was withdrawn: " + k.why);
  }
}

TEST(AskHuman, PortGoneAfterApprovalIsAnErrorResult) {
  AskHarness h;
  h.start(h.ask(5s));
  h.started();
  uint64_t ticket = h.only_ticket();
  auto [ack, acked] = actor::Ack::make();
  h.port->tx.send(actor::ActorMsg::Stop{std::move(ack)});
  // The answer must come after the actor has closed its channel, so that the approved write meets
  // a port that is gone and not one about to stop.
  h.run_until([&] { return !h.inbox; });
  // The approval itself still succeeds: the registry takes the answer, and the failure comes only
  // when the write is handed to the port.
  ASSERT_TRUE(h.reg->answer(ticket, DecisionAnswer{Decision::Once, "me@host"}));
  h.replied();
  ASSERT_EQ(h.replies.size(), 1u);
  EXPECT_EQ(txn_of(h.replies[0]).status, TxnStatus::Error);
  EXPECT_EQ(txn_of(h.replies[0]).reason, R"(Error { message: "the port went away" })");
  EXPECT_EQ(txn_of(h.replies[0]).ticket, ticket);
}

TEST(AskHuman, RefusedTicketIsAnError) {
  approvals::Limits lim;
  // With a limit of zero even the first ask is one too many.
  lim.open_per_principal = 0;
  AskHarness h(lim);
  h.start(h.ask(5s));
  // Waits for the reply at once, since there is no ticket to look for.
  h.replied();
  ASSERT_EQ(h.replies.size(), 1u);
  // A refusal to open a ticket comes back as Reply::Error, not as a transaction result, so there
  // is no status or ticket in it.
  EXPECT_EQ(std::get<Reply::Error>(h.replies[0].value).message, "too many open approval requests for this agent");
}

}  // namespace
