#include "daemon/http/pace.h"

#include <gtest/gtest.h>

namespace {

using zarv_daemon::http::RequestPace;
using namespace std::chrono_literals;

TEST(RequestPace, ABurstGoesAtOnceThenRequestsWaitTheirTurnInOrder) {
  RequestPace pace(1000, 3);  // one request per millisecond after a burst of three
  RequestPace::Clock::time_point t0{1s};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pace.take(t0), 0ms) << i;
  // Past the burst, each caller is told a later time than the one before.
  EXPECT_EQ(pace.take(t0), 1ms);
  EXPECT_EQ(pace.take(t0), 2ms);
  EXPECT_EQ(pace.take(t0), 3ms);
}

TEST(RequestPace, RoomComesBackWithTimeButNeverBeyondTheBurst) {
  RequestPace pace(1000, 2);
  RequestPace::Clock::time_point t0{1s};
  EXPECT_EQ(pace.take(t0), 0ms);
  EXPECT_EQ(pace.take(t0), 0ms);
  EXPECT_EQ(pace.take(t0 + 1ms), 0ms);   // one place earned
  EXPECT_EQ(pace.take(t0 + 1ms), 1ms);
  // A long quiet spell refills the burst, no more.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pace.take(t0 + 10s), 0ms) << i;
  EXPECT_EQ(pace.take(t0 + 10s), 1ms);
}

TEST(RequestPace, AFloodIsHeldToTheRate) {
  RequestPace pace(2000, 500);
  RequestPace::Clock::time_point t{1s};
  // A client that asks again as soon as it may: over ten seconds it starts rate × 10 + burst.
  int started = 0;
  auto end = t + 10s;
  while (t < end) {
    t += pace.take(t);
    if (t < end) ++started;
  }
  EXPECT_NEAR(started, 2000 * 10 + 500, 2);
}

}  // namespace

namespace {

TEST(RequestPace, ATurnBeyondTheLimitIsRefusedAndLeavesItsPlace) {
  RequestPace pace(1000, 1);
  RequestPace::Clock::time_point t0{1s};
  EXPECT_EQ(pace.take_within(t0, 2ms), std::optional(0ms));
  EXPECT_EQ(pace.take_within(t0, 2ms), std::optional(1ms));
  EXPECT_EQ(pace.take_within(t0, 2ms), std::optional(2ms));
  EXPECT_EQ(pace.take_within(t0, 2ms), std::nullopt);
  // The refused caller took nothing: the next one is told the same turn as it would have been.
  EXPECT_EQ(pace.take_within(t0 + 1ms, 2ms), std::optional(2ms));
}

}  // namespace
