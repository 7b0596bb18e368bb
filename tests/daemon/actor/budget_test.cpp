#include "daemon/actor/budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zarv_daemon::actor::recovery::Budget;
using Instant = zarv_daemon::actor::recovery::Instant;
using std::chrono::seconds;
using std::chrono::milliseconds;

const Instant ORIGIN = Instant{} + std::chrono::hours(1000);

// Steps the budget second by second over a timeline of presence; returns the seconds at which
// a cycle was due (reserving it, as the actor does).
struct Timeline {
  Budget b;
  std::vector<int> cycles;
  void run(int from, int to, bool absent, bool present, bool allowed = true) {
    for (int s = from; s < to; ++s) {
      Instant now = ORIGIN + seconds(s);
      if (b.due(now, absent, present, allowed)) {
        cycles.push_back(s);
        b.reserve(now);
      }
    }
  }
};

TEST(Budget, AnOutageOfFourSecondsIsNeverCycled) {
  Timeline t;
  t.run(0, 10, false, true);
  t.run(10, 14, true, false);
  t.run(14, 100, false, true);
  EXPECT_TRUE(t.cycles.empty());
}

TEST(Budget, OneCycleAfterFiveSecondsThenSpentUntilThirtySecondsOpen) {
  Timeline t;
  t.run(0, 60, true, false);
  EXPECT_EQ(t.cycles, std::vector<int>{5});
  // The device opened for 20 s only, went away again: still spent.
  t.run(60, 80, false, true);
  t.run(80, 200, true, false);
  EXPECT_EQ(t.cycles, std::vector<int>{5});
  // Open for 30 s re-arms; the next outage waits for the 300 s spacing from the first cycle.
  t.run(200, 231, false, true);
  EXPECT_FALSE(t.b.spent);
  t.run(231, 400, true, false);
  EXPECT_EQ(t.cycles, (std::vector<int>{5, 305}));
}

TEST(Budget, NotAllowedMeansNeverAndResetsTheAbsence) {
  Timeline t;
  t.run(0, 100, true, false, false);
  EXPECT_TRUE(t.cycles.empty());
  t.run(100, 104, true, false, true);
  t.run(104, 106, true, false, false);
  t.run(106, 110, true, false, true);
  EXPECT_TRUE(t.cycles.empty());
  t.run(110, 112, true, false, true);
  EXPECT_EQ(t.cycles, std::vector<int>{111});
}

zarv_store::Event ev(const char* kind, int64_t t) { return zarv_store::Event{t, 0, kind, std::nullopt}; }

TEST(Budget, RestoreFromTheJournal) {
  const int64_t wall = 2'000'000'000'000'000'000;
  const int64_t s = 1'000'000'000;
  {
    // A cycle started 10 s before the restart: spent, and no new cycle for 290 s.
    std::vector<zarv_store::Event> events{ev("open", wall - 100 * s), ev("usb_recovery_started", wall - 10 * s)};
    Budget b = Budget::restore(events, ORIGIN, wall);
    EXPECT_TRUE(b.spent);
    ASSERT_TRUE(b.last_cycle);
    EXPECT_EQ(*b.last_cycle, ORIGIN - seconds(10));
    Timeline t{b, {}};
    t.run(0, 400, true, false);
    EXPECT_TRUE(t.cycles.empty());
  }
  {
    // The last recovery event was a skip: may cycle once the device is missing for 5 s.
    std::vector<zarv_store::Event> events{ev("usb_recovery_started", wall - 20 * s),
                                          ev("usb_recovery_skipped", wall - 5 * s)};
    Budget b = Budget::restore(events, ORIGIN, wall);
    EXPECT_FALSE(b.spent);
    EXPECT_FALSE(b.last_cycle);
    Timeline t{b, {}};
    t.run(0, 10, true, false);
    EXPECT_EQ(t.cycles, std::vector<int>{5});
  }
  {
    // An old cycle (over 300 s ago) spends the outage without a spacing; a re-arm clears it.
    std::vector<zarv_store::Event> events{ev("usb_recovery_failed", wall - 1000 * s)};
    Budget b = Budget::restore(events, ORIGIN, wall);
    EXPECT_TRUE(b.spent);
    EXPECT_FALSE(b.last_cycle);
    events.push_back(ev("usb_recovery_rearmed", wall - 900 * s));
    EXPECT_FALSE(Budget::restore(events, ORIGIN, wall).spent);
  }
  {
    // An event from the future counts as age 0.
    std::vector<zarv_store::Event> events{ev("usb_recovery", wall + 50 * s)};
    Budget b = Budget::restore(events, ORIGIN, wall);
    EXPECT_EQ(b.last_cycle, ORIGIN);
  }
}

TEST(Budget, AnUnreadableJournalCountsAsAFreshCycle) {
  Budget b = Budget::unreadable(ORIGIN);
  EXPECT_TRUE(b.spent);
  EXPECT_EQ(b.last_cycle, ORIGIN);
  EXPECT_EQ(b.not_before, ORIGIN + seconds(30));
}

}  // namespace
