// A device that fails to open is tried again after 250 ms, then after twice the last delay
// up to 5 s; once it has opened, the next failure starts again at 250 ms.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "harness.h"

namespace actor_test {
namespace {

using PS = zarv_proto::PortState;

TEST(ActorDevice, FailedOpensAreRetriedAfterDoublingDelays) {
  Harness h;
  h.clock = std::make_shared<TestClock>(TestClock::Frozen{});
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  int board_side = fds[1];
  std::atomic<int> attempts{0};
  std::atomic<bool> failing{true};
  h.spawn(h.settings(), [&](std::string, uint32_t) -> std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError> {
    ++attempts;
    if (failing) return std::unexpected(zarv_serial::port::OpenError::from(zarv_base::Error::from_errno(EIO)));
    return zarv_serial::port::Fd(::fcntl(fds[0], F_DUPFD_CLOEXEC, 0));
  });
  run_test(h.io, [&]() -> asio::awaitable<void> {
    // No attempt a millisecond before the delay is up; one when it is.
    auto next_attempt_after = [&](std::chrono::milliseconds delay) -> asio::awaitable<bool> {
      int before = attempts.load();
      h.clock->advance(delay - 1ms);
      EXPECT_TRUE(co_await h.handled());
      if (attempts.load() != before) co_return false;
      h.clock->advance(1ms);
      EXPECT_TRUE(co_await h.handled());
      co_return attempts.load() == before + 1;
    };
    h.device("/dev/ttyFAKE0");
    CO_ASSERT_TRUE(co_await until([&] { return attempts.load() == 1 && h.in_state<PS::Faulted>(); }));
    for (auto delay : {250ms, 500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms}) {
      EXPECT_TRUE(co_await next_attempt_after(delay)) << delay.count() << " ms";
    }
    failing = false;
    EXPECT_TRUE(co_await next_attempt_after(5000ms));
    CO_ASSERT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));

    // The device goes away (its reads end) and is tried again after 500 ms; that attempt
    // fails, and the next comes after 250 ms again, not after 10 s.
    failing = true;
    ::close(std::exchange(board_side, -1));
    CO_ASSERT_TRUE(co_await until([&] { return h.in_state<PS::Absent>(); }));
    EXPECT_TRUE(co_await next_attempt_after(500ms));
    EXPECT_TRUE(co_await next_attempt_after(250ms));
    EXPECT_TRUE(co_await h.stop());
  });
  if (board_side >= 0) ::close(board_side);
  ::close(fds[0]);
}

}  // namespace
}  // namespace actor_test
