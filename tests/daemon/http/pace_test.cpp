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

#include <array>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/http/state.h"
#include "support/test_clock.h"

namespace {

namespace asio = boost::asio;
namespace http = zarv_daemon::http;

// A request waits for its turn on the daemon's clock: the test moves the clock instead of
// waiting the pace out.
TEST(RequestPace, ARequestWaitsForItsTurnOnTheDaemonsClock) {
  using http::Turn;
  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  auto [stop_tx, stop_rx] = zarv_rt::Watch<std::monostate>::make(std::monostate{});
  // One request a minute after a burst of one; a turn at most two minutes away is waited for.
  http::AppState st{.daemon = nullptr,
                    .gate = {},
                    .mcp = nullptr,
                    .stop = std::move(stop_rx),
                    .header_limit = 1min,
                    .consoles = nullptr,
                    .pace = std::make_shared<RequestPace>(1.0 / 60, 1),
                    .principals = nullptr,
                    .request_limit = 2min,
                    .room = nullptr,
                    .owner_pace = std::make_shared<RequestPace>(1.0 / 60, 1),
                    .clock = clock};
  asio::io_context io;
  std::array<std::optional<Turn>, 5> turns;
  asio::cancellation_signal cancel;
  auto ask = [&](size_t i) {
    asio::co_spawn(
        io, [&st, &turns, i]() -> asio::awaitable<void> { turns[i] = co_await http::wait_turn(st, std::nullopt); },
        asio::bind_cancellation_slot(i == 4 ? cancel.slot() : asio::cancellation_slot(), asio::detached));
  };
  for (size_t i = 0; i < 4; ++i) ask(i);
  zarv_test::settle(io);
  EXPECT_EQ(turns[0], Turn::Now);
  EXPECT_EQ(turns[3], Turn::Busy) << "three minutes away";
  EXPECT_FALSE(turns[1] || turns[2]);
  EXPECT_EQ(clock->sleepers(), 2u);
  clock->advance(59s);
  zarv_test::settle(io);
  EXPECT_FALSE(turns[1] || turns[2]) << "started before its turn";
  clock->advance(1s);
  zarv_test::settle(io);
  EXPECT_EQ(turns[1], Turn::Later);
  EXPECT_FALSE(turns[2]);
  clock->advance(1min);
  zarv_test::settle(io);
  EXPECT_EQ(turns[2], Turn::Later);
  // A request whose connection closes while it waits goes without its turn.
  ask(4);
  zarv_test::settle(io);
  EXPECT_FALSE(turns[4]);
  cancel.emit(asio::cancellation_type::terminal);
  zarv_test::settle(io);
  EXPECT_EQ(turns[4], Turn::Gone);
}

}  // namespace
