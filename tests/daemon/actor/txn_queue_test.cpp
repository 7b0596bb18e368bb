/*
 * Drives TxnQueue without an actor or a real clock: submit enqueues a request at a chosen instant,
 * and next is given the time and the console's facts and returns the request to start, if there is
 * one. A head that may no longer start is answered through its TxnReply and removed, and next goes
 * on to the one behind it; a head that must wait stays. The tests keep the receiving ends to see
 * who was answered and with what.
 */
#include "daemon/actor/txn_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace txn_queue_test {

using zarv_daemon::actor::HeadFacts;
using zarv_daemon::actor::Instant;
using zarv_daemon::actor::TxnQueue;
using zarv_daemon::actor::TxnReply;
using zarv_daemon::actor::TxnRequest;
using zarv_proto::control::Context;
using zarv_proto::control::TxnStatus;
using namespace std::chrono_literals;

const Instant QUEUE_T0 = Instant{} + std::chrono::hours(1000);

// A queued request and the receiving end of its answer.
struct Submitted {
  // Empty on try_recv while the request is queued or has just been started; only a refusal puts an
  // answer here in these tests.
  TxnReply::Receiver answer;
  std::string principal;
};

Submitted submit(TxnQueue& q, Instant at, std::string principal, bool agent, std::optional<uint64_t> generation = 5,
                 bool start_now = false) {
  auto [tx, rx] = TxnReply::make();
  // principal is copied into the request here, so it can still be moved into the returned
  // Submitted afterwards.
  auto r = std::make_unique<TxnRequest>(TxnRequest{generation, principal, "", {}, std::move(tx), agent, start_now, nullptr});
  q.enqueue(at, std::move(r));
  return Submitted{std::move(rx), std::move(principal)};
}

HeadFacts quiet_console() {
  HeadFacts f;
  // Equals the default generation in submit, so a request is current unless a test passes another
  // one.
  f.generation = 5;
  f.open = true;
  return f;
}

auto nobody_revoked = [](const std::string&) { return false; };

TEST(TxnQueue, TheHeadsThatMayNoLongerStartAreAnsweredUntilOneStarts) {
  TxnQueue q("board");
  std::vector<Submitted> s;
  s.push_back(submit(q, QUEUE_T0, "a#1", true, 4));              // the console changed since
  s.push_back(submit(q, QUEUE_T0, "b#2", true, std::nullopt));   // no generation at all
  s.push_back(submit(q, QUEUE_T0, "c#3", true, 5));              // revoked
  s.push_back(submit(q, QUEUE_T0, "person", false, std::nullopt));  // starts
  s.push_back(submit(q, QUEUE_T0, "d#4", true, 4));              // stays queued behind it
  auto revoked = [](const std::string& p) { return p == "c#3"; };
  // The first three fail for different reasons: generation 4 against 5, no generation, and
  // revoked. The person's request has no generation either, but that check applies to agents only,
  // so it starts.
  auto started = q.next(QUEUE_T0 + 2s, quiet_console(), Context::Linux, revoked);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->request->principal, "person");
  for (size_t i = 0; i < 3; ++i) {
    auto answer = s[i].answer.try_recv();
    ASSERT_TRUE(answer) << s[i].principal;
    EXPECT_EQ(answer->status, TxnStatus::Denied) << s[i].principal;
    EXPECT_EQ(answer->reason, "request ended or console state or permissions changed; submit a new request");
  }
  // This request is stale too, but next stops at the first start and does not look behind it. It
  // stays queued and unanswered, and the started one no longer counts.
  EXPECT_FALSE(s[4].answer.try_recv());
  EXPECT_EQ(q.queued(), 1u);
}

TEST(TxnQueue, AHeadIsRefusedWaitsOrStartsByTheConsole) {
  struct Case {
    const char* what;
    HeadFacts facts;
    Instant at;
    bool start_now;
    std::optional<TxnStatus> refused;  // nullopt: waits or starts
    bool starts;
  };
  HeadFacts gone = quiet_console();
  gone.open = false;
  HeadFacts typing = quiet_console();
  // At 2 s the last key is 1 s old, under the 1.5 s of quiet required, so the head waits; at 2.6 s
  // it is 1.6 s old and the head starts.
  typing.last_activity = QUEUE_T0 + 1s;
  HeadFacts still_typing = quiet_console();
  // Only 1 s of quiet at the 30 s mark: the head would still have to wait, but its waiting time is
  // used up, so it is refused.
  still_typing.last_activity = QUEUE_T0 + 29s;
  HeadFacts unfinished = quiet_console();
  unfinished.unfinished_line = 3;
  const std::vector<Case> cases = {
      {"a quiet console", quiet_console(), QUEUE_T0, false, std::nullopt, true},
      {"the device went away", gone, QUEUE_T0, false, TxnStatus::PortLost, false},
      {"the person typed just now", typing, QUEUE_T0 + 2s, false, std::nullopt, false},
      {"the person is quiet again", typing, QUEUE_T0 + 2600ms, false, std::nullopt, true},
      {"the person typed just now, started at once", typing, QUEUE_T0 + 2s, true, std::nullopt, true},
      {"an unfinished line for 30 s", unfinished, QUEUE_T0 + 30s, false, TxnStatus::BusyHuman, false},
      {"typing for 30 s", still_typing, QUEUE_T0 + 30s, false, TxnStatus::BusyHuman, false},
  };
  for (const auto& c : cases) {
    TxnQueue q("board");
    Submitted s = submit(q, QUEUE_T0, "a#1", true);
    q.set_start_now(c.start_now);
    auto started = q.next(c.at, c.facts, Context::Linux, nobody_revoked);
    // A waiting head shows up as neither a start nor an answer, which is why both are checked in
    // each case.
    EXPECT_EQ(started.has_value(), c.starts) << c.what;
    auto answer = s.answer.try_recv();
    EXPECT_EQ(answer.has_value(), c.refused.has_value()) << c.what;
    if (answer && c.refused) {
      EXPECT_EQ(answer->status, *c.refused) << c.what;
      EXPECT_EQ(answer->port, "board") << c.what;
    }
  }
}

TEST(TxnQueue, DroppedRequestsAreAnsweredAndTheRestKeepTheirOrder) {
  TxnQueue q("board");
  std::vector<Submitted> s;
  // A '#' as second character marks an agent; "person" has an e there and is submitted as a
  // person.
  for (const char* p : {"a#1", "person", "b#2", "a#1", "c#3"}) s.push_back(submit(q, QUEUE_T0, p, p[1] == '#'));
  q.refuse_queued([](const TxnRequest& r) { return r.principal == "a#1"; }, TxnStatus::Denied,
                  "the agent's access was revoked", Context::Linux);
  // The two requests of a#1, one at the head and one in the middle: refusal reaches the whole
  // queue, not just its front.
  for (size_t i : {0u, 3u}) {
    auto answer = s[i].answer.try_recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->reason, "the agent's access was revoked");
  }
  std::vector<std::string> order;
  q.set_start_now(true);
  while (auto next = q.next(QUEUE_T0, quiet_console(), Context::Linux, nobody_revoked)) {
    order.push_back(next->request->principal);
    // Set again before each call, so the loop does not depend on the flag outlasting a start. It
    // ends when the queue is empty and next returns nothing.
    q.set_start_now(true);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"person", "b#2", "c#3"}));
}

TEST(TxnQueue, TheQueueHeadWakesTheActorWhenItMayStartOrMustBeRefused) {
  TxnQueue q("board");
  // The arguments are the time now, the unfinished keystroke count and the time of the last
  // activity. An empty queue asks for no wake-up.
  EXPECT_EQ(q.next_wake(QUEUE_T0, 0, std::nullopt), std::nullopt);
  submit(q, QUEUE_T0, "a#1", true);
  EXPECT_EQ(q.next_wake(QUEUE_T0 + 1s, 0, std::nullopt), QUEUE_T0 + 1s) << "nobody typed: now";
  // The 1.5 s of quiet run from the last keystroke, not from now.
  EXPECT_EQ(q.next_wake(QUEUE_T0 + 1s, 0, QUEUE_T0), QUEUE_T0 + 1500ms) << "once the person is quiet";
  // Quiet alone cannot start this head, so the wake-up is the 30 s limit, counted from when it was
  // enqueued.
  EXPECT_EQ(q.next_wake(QUEUE_T0 + 1s, 2, QUEUE_T0), QUEUE_T0 + 30s) << "an unfinished line: when it is refused";
  q.set_start_now(true);
  EXPECT_EQ(q.next_wake(QUEUE_T0 + 1s, 2, QUEUE_T0), QUEUE_T0 + 1s) << "started at once";
}

}  // namespace txn_queue_test
