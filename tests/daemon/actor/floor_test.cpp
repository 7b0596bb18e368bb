/*
 * Checks the rules that decide who may write to a port, with made-up instants passed in as
 * arguments, so no test waits in real time. The first test changes a fresh floor and a set of
 * grant facts, then compares the refusal text. The other two drive one floor through a sequence of
 * steps, where each expectation depends on the mode changes, touches and revocations made before
 * it.
 */
#include "daemon/actor/floor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace floor_test {

using zarv_daemon::actor::Floor;
using zarv_daemon::actor::GrantFacts;
using zarv_daemon::actor::Instant;
using zarv_proto::control::Mode;
using namespace std::chrono_literals;

const Instant FLOOR_T0 = Instant{} + std::chrono::hours(1000);

// The 120 s is the idle limit of a delegation and the 600 s is how long a revocation lasts; the
// deadlines expected below are derived from them.
Floor shared_floor() { return Floor(Mode::Shared{}, FLOOR_T0, 120s, 600s); }

// Facts that give no reason to refuse: the two generations are equal, so a case that sets one of
// them to 4 makes the console count as changed.
GrantFacts fine(std::string_view principal = "claude#7") {
  GrantFacts f;
  f.principal = principal;
  f.request_generation = 3;
  f.generation = 3;
  return f;
}

TEST(Floor, AGrantIsRefusedForTheFirstReasonInOrder) {
  struct Case {
    const char* what;
    std::function<void(Floor&, GrantFacts&)> set;
    std::optional<std::string> refusal;
  };
  // Most cases set two neighbouring reasons at once, so the text that comes back shows which is
  // checked first. Together the pairs fix the whole order.
  const std::vector<Case> cases = {
      {"nothing against it", [](Floor&, GrantFacts&) {}, std::nullopt},
      {"ended before revoked",
       [](Floor& fl, GrantFacts& f) {
         f.ended = true;
         fl.revoke("claude#7", FLOOR_T0);
       },
       "the request ended"},
      {"revoked before frozen",
       [](Floor& fl, GrantFacts&) {
         fl.revoke("claude#7", FLOOR_T0);
         fl.set_frozen(true);
       },
       "the agent's access was revoked"},
      {"another agent's revocation does not count", [](Floor& fl, GrantFacts&) { fl.revoke("codex#8", FLOOR_T0); },
       std::nullopt},
      {"frozen before observe",
       [](Floor& fl, GrantFacts&) {
         fl.set_frozen(true);
         fl.set_mode(Mode::Observe{}, FLOOR_T0);
       },
       "all ports are frozen by the human"},
      {"observe before lent",
       [](Floor& fl, GrantFacts& f) {
         fl.set_mode(Mode::Observe{}, FLOOR_T0);
         f.lent_to = "picocom";
       },
       "the port is in observe mode: agents may only read"},
      {"lent before an unfinished line",
       [](Floor&, GrantFacts& f) {
         f.lent_to = "picocom";
         f.unfinished_line = true;
       },
       "the port is lent to picocom"},
      {"an unfinished line before a changed console",
       [](Floor&, GrantFacts& f) {
         f.unfinished_line = true;
         f.generation = 4;
       },
       "the human has an unfinished line in the console: ask them to finish it (Enter) or clear it (Ctrl-U), "
       "then try again"},
      {"a changed console", [](Floor&, GrantFacts& f) { f.generation = 4; },
       "console state or permissions changed while the human decided; request the floor again"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since a revocation or freeze left by one would change the answer
    // of the next.
    Floor fl = shared_floor();
    GrantFacts f = fine();
    c.set(fl, f);
    EXPECT_EQ(fl.grant_refusal(f), c.refusal) << c.what;
  }
}

TEST(Floor, ADelegationEndsWhenIdleOrPastItsEnd) {
  Floor fl = shared_floor();
  // Even the largest end time ends nothing while the port is shared.
  EXPECT_FALSE(fl.delegation_over(FLOOR_T0 + 1h, UINT64_MAX)) << "not delegated";
  EXPECT_EQ(fl.idle_deadline(), std::nullopt);

  ASSERT_TRUE(fl.set_mode(Mode::Delegated{"claude", 5000}, FLOOR_T0));
  EXPECT_FALSE(fl.set_mode(Mode::Delegated{"claude", 5000}, FLOOR_T0 + 10s)) << "the same mode again";
  EXPECT_EQ(fl.idle_deadline(), FLOOR_T0 + 120s) << "the same mode again does not restart the idle time";
  EXPECT_TRUE(fl.held_by("claude#42"));
  EXPECT_FALSE(fl.held_by("codex#42"));

  // Both limits are inclusive: 119 s and 4999 are one short of each, while 120 s or 5000 alone is
  // enough.
  EXPECT_FALSE(fl.delegation_over(FLOOR_T0 + 119s, 4999));
  EXPECT_TRUE(fl.delegation_over(FLOOR_T0 + 120s, 4999)) << "idle for 120 s";
  EXPECT_TRUE(fl.delegation_over(FLOOR_T0 + 1s, 5000)) << "its end has passed";

  fl.touch(FLOOR_T0 + 100s);
  EXPECT_EQ(fl.idle_deadline(), FLOOR_T0 + 220s);
  EXPECT_FALSE(fl.delegation_over(FLOOR_T0 + 219s, 0));
  EXPECT_TRUE(fl.delegation_over(FLOOR_T0 + 220s, 0));

  ASSERT_TRUE(fl.set_mode(Mode::Shared{}, FLOOR_T0 + 300s));
  // A touch while shared sets no deadline, so the next one counts from the new delegation: 500 +
  // 120 = 620.
  fl.touch(FLOOR_T0 + 400s);
  EXPECT_EQ(fl.idle_deadline(), std::nullopt);
  ASSERT_TRUE(fl.set_mode(Mode::Delegated{"claude", 5000}, FLOOR_T0 + 500s));
  EXPECT_EQ(fl.idle_deadline(), FLOOR_T0 + 620s) << "a new delegation starts its idle time";
}

TEST(Floor, ARevocationLastsItsTimeAndFreezingReportsChanges) {
  Floor fl = shared_floor();
  fl.revoke("claude#7", FLOOR_T0);
  // The lookup takes no time, so expiry has to be run before it.
  fl.expire_revocations(FLOOR_T0 + 599s);
  EXPECT_TRUE(fl.is_revoked("claude#7"));
  EXPECT_FALSE(fl.is_revoked("claude#8"));
  fl.expire_revocations(FLOOR_T0 + 600s);
  EXPECT_FALSE(fl.is_revoked("claude#7"));

  EXPECT_TRUE(fl.set_frozen(true));
  EXPECT_FALSE(fl.set_frozen(true));
  EXPECT_TRUE(fl.frozen());
  EXPECT_TRUE(fl.set_frozen(false));
}

}  // namespace floor_test
