// The actor's USB recovery steps against a fake device back end: a missing device is
// power-cycled after 5 s, the attempt is journaled first, and a stop waits for a running
// cycle.
#include <atomic>

#include "harness.h"
#include "serial/device_source.h"

namespace actor_test {
namespace {

// A back end whose power cycle is scripted by the test.
class FakeSource final : public zarv_daemon::source::DeviceSource {
 public:
  std::function<zarv_base::Result<zarv_serial::recovery::Outcome>(std::atomic<bool>&)> cycle;
  std::atomic<int> calls{0};
  std::atomic<int> returned{0};

  zarv_base::Result<std::vector<zarv_serial::discovery::SerialNode>> enumerate() override {
    return std::vector<zarv_serial::discovery::SerialNode>{};
  }
  zarv_base::Result<std::unique_ptr<zarv_serial::watch::Watch>> watch(std::function<void()>) override {
    return std::unexpected(zarv_base::Error(zarv_base::ErrorKind::Other, "no watch here"));
  }
  zarv_base::Result<zarv_serial::recovery::Outcome> recover_usb(const zarv_serial::recovery::UsbRecovery&,
                                                                std::shared_ptr<std::atomic<bool>> cancel) override {
    ++calls;
    auto outcome = cycle(*cancel);
    ++returned;
    return outcome;
  }
};

zarv_daemon::config::PortSettings with_recovery(Harness& h) {
  auto s = h.settings();
  s.usb_recovery = zarv_serial::recovery::UsbRecovery{0x01100000, 0x02100000, 3};
  return s;
}

void spawn_with(Harness& h, std::shared_ptr<FakeSource> source, zarv_daemon::config::PortSettings s) {
  auto deps = h.deps();
  deps.source = std::move(source);
  h.spawn_with(std::move(s), std::move(deps));
}

// Moves the clock on a second at a time, `n` times, letting the actor tick in between.
asio::awaitable<void> tick(Harness& h, int n) {
  for (int i = 0; i < n; ++i) {
    h.clock->advance(1s);
    EXPECT_TRUE(co_await h.handled());
  }
}

// How many power cycles the actor has handed to the pool: each is journaled first.
int cycles_started(const Harness& h) {
  int n = 0;
  for (const auto& e : h.events()) n += e.kind == "usb_recovery_started";
  return n;
}

// Ticks until `pred` holds, at most `n` times. A power cycle runs on the blocking pool and a
// tick harvests it once it has returned: each tick first waits for every cycle handed to the
// pool to return, however late the pool starts it.
template <class Pred>
asio::awaitable<bool> tick_until(Harness& h, const FakeSource& source, Pred pred, int n = 5) {
  for (int i = 0; i < n && !pred(); ++i) {
    co_await until([&] { return source.returned.load() == cycles_started(h); });
    co_await tick(h, 1);
  }
  co_return pred();
}

TEST(ActorRecovery, AMissingDeviceIsCycledOnceAndASkipIsJournaled) {
  Harness h;
  auto source = std::make_shared<FakeSource>();
  source->cycle = [](std::atomic<bool>&) -> zarv_base::Result<zarv_serial::recovery::Outcome> {
    return zarv_serial::recovery::Skipped{"another USB recovery is running"};
  };
  spawn_with(h, source, with_recovery(h));
  run_test(h.io, [&]() -> asio::awaitable<void> {
    co_await tick(h, 5);  // missing since the first tick: 4 s
    EXPECT_FALSE(h.has_event("usb_recovery_started"));  // journaled before a cycle is started
    EXPECT_EQ(source->calls.load(), 0);
    EXPECT_TRUE(co_await tick_until(h, *source, [&] { return h.has_event("usb_recovery_skipped", "another USB recovery is running"); }));
    EXPECT_TRUE(h.has_event("usb_recovery_started",
                            "checking hub pair 0x01100000/0x02100000, port 3; cycling only if eligible"));
    EXPECT_EQ(source->calls.load(), 1);
    EXPECT_TRUE(co_await h.stop());
  });
}

TEST(ActorRecovery, StopWaitsForARunningCycleAndJournalsIt) {
  Harness h;
  auto source = std::make_shared<FakeSource>();
  source->cycle = [](std::atomic<bool>& cancel) -> zarv_base::Result<zarv_serial::recovery::Outcome> {
    while (!cancel.load()) ::usleep(10000);
    return zarv_serial::recovery::Cycled{};
  };
  spawn_with(h, source, with_recovery(h));
  run_test(h.io, [&]() -> asio::awaitable<void> {
    // The clock brings the cycle's turn; the pool's thread then starts it when the machine
    // runs it, which no count of ticks can tell.
    EXPECT_TRUE(co_await tick_until(h, *source, [&] { return h.has_event("usb_recovery_started"); }, 10));
    EXPECT_TRUE(co_await until([&] { return source->calls.load() == 1; }, 60s));
    EXPECT_TRUE(co_await h.stop());
    EXPECT_TRUE(h.has_event("usb_recovery", "daemon stopping; USB port power restored"));
  });
}

TEST(ActorRecovery, AFrozenPortIsNeverCycled) {
  Harness h;
  auto source = std::make_shared<FakeSource>();
  source->cycle = [](std::atomic<bool>&) -> zarv_base::Result<zarv_serial::recovery::Outcome> {
    return zarv_serial::recovery::Cycled{};
  };
  spawn_with(h, source, with_recovery(h));
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.send(ActorMsg::Freeze{true});
    co_await tick(h, 7);
    EXPECT_EQ(source->calls.load(), 0);
    EXPECT_FALSE(h.has_event("usb_recovery_started"));
    EXPECT_TRUE(co_await h.stop());
  });
}

}  // namespace
}  // namespace actor_test
