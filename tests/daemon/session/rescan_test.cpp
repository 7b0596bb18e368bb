// When the daemon walks the device tree: after the change watch reports, and otherwise only
// at the rare safety net.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/rescan.h"
#include "support/test_clock.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarv_daemon::daemon::follow_device_changes;
using zarv_daemon::daemon::RescanTiming;

asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 200; ++i) co_await asio::post(ex, asio::use_awaitable);
}

TEST(DeviceRescan, FollowsTheChangeWatchAndWalksTheTreeOnlyAtTheSafetyNetOtherwise) {
  asio::io_context io;
  // Frozen: however long the machine takes between two steps, only the test moves the time.
  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  auto changed = std::make_shared<zarv_rt::Notify>();
  int walks = 0;
  bool stopping = false;
  std::function<asio::awaitable<void>()> rescan = [&]() -> asio::awaitable<void> {
    ++walks;
    co_return;
  };
  RescanTiming timing;  // the daemon's own
  ASSERT_EQ(timing.settle, 50ms);
  asio::co_spawn(io, follow_device_changes(changed, clock, timing, rescan, [&] { return stopping; }), asio::detached);
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await settle();
        EXPECT_EQ(walks, 1) << "the walk at start";

        // Idle: nothing changes for most of a minute, and nothing is walked.
        for (int s = 0; s < 59; ++s) {
          clock->advance(1s);
          co_await settle();
        }
        EXPECT_EQ(walks, 1) << "an idle daemon walked the device tree";

        // A plug: the watch wakes the loop, which waits for the burst to settle, then walks.
        changed->notify_one();
        co_await settle();
        EXPECT_EQ(walks, 1) << "walked before the burst settled";
        clock->advance(50ms);
        co_await settle();
        EXPECT_EQ(walks, 2) << "the change was not followed";

        // The safety net: a minute after the last walk without any change.
        clock->advance(59s);
        co_await settle();
        EXPECT_EQ(walks, 2);
        clock->advance(1s);
        co_await settle();
        EXPECT_EQ(walks, 3) << "no safety walk after a quiet minute";

        stopping = true;
        changed->notify_one();
        co_await settle();
        clock->advance(50ms);
        co_await settle();
        EXPECT_EQ(walks, 3);
        finished = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(finished);
}

}  // namespace
