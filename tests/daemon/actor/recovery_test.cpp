// The actor's USB recovery steps against a fake device back end: a missing device is
// power-cycled after 5 s, the attempt is journaled first, and a stop waits for a running
// cycle.
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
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

using Outcome = zarv_base::Result<zarv_serial::recovery::Outcome>;
using PS = zarv_proto::PortState;
using zarv_daemon::actor::LendReply;

const std::string CYCLED = "USB port power cycled for 15 s; waiting for the configured serial device to open";
const std::string CANCELLED = "cancelled; USB port power restored";

// An actor whose time moves only when the test moves it.
void freeze(Harness& h) { h.clock = std::make_shared<TestClock>(TestClock::Frozen{}); }

std::shared_ptr<FakeSource> cycling(Outcome outcome) {
  auto source = std::make_shared<FakeSource>();
  source->cycle = [outcome](std::atomic<bool>&) { return outcome; };
  return source;
}

// After a completed cycle the actor waits 15 s for the device: its return is journaled, and
// so is its absence once the wait is up, not a second earlier.
TEST(ActorRecovery, ACompletedCycleWaits15sForTheDevice) {
  for (bool returns : {true, false}) {
    SCOPED_TRACE(returns ? "the device returns" : "the device stays away");
    Harness h;
    freeze(h);
    Board board(h.dir.path());
    auto source = cycling(zarv_serial::recovery::Cycled{});
    spawn_with(h, source, with_recovery(h));
    run_test(h.io, [&]() -> asio::awaitable<void> {
      CO_ASSERT_TRUE(co_await tick_until(h, *source, [&] { return h.has_event("usb_recovery", CYCLED); }, 10));
      if (returns) {
        h.device(board.link);
        EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
        co_await tick(h, 1);
        EXPECT_TRUE(h.has_event("usb_recovered", "the configured serial device returned and opened"));
        co_await tick(h, 20);
      } else {
        co_await tick(h, 14);
        EXPECT_FALSE(h.has_event("usb_recovery_failed"));
        co_await tick(h, 1);
        EXPECT_TRUE(h.has_event("usb_recovery_failed",
                                "USB power was restored but the configured serial device did not open within 15 s; "
                                "no further cycles in this outage"));
      }
      EXPECT_EQ(h.has_event("usb_recovery_failed"), !returns);
      EXPECT_EQ(cycles_started(h), 1);
      EXPECT_TRUE(co_await h.stop());
    });
  }
}

// A running cycle is cancelled when recovery stops being allowed; the cycle restores the power
// and the journal says it was cancelled, with no wait for the device.
TEST(ActorRecovery, ARunningCycleIsCancelledWhenThePortIsFrozenLentOrHasAProblem) {
  for (std::string why : {"frozen", "lent", "problem"}) {
    SCOPED_TRACE(why);
    Harness h;
    freeze(h);
    auto source = std::make_shared<FakeSource>();
    source->cycle = [](std::atomic<bool>& cancel) -> Outcome {
      while (!cancel.load()) ::usleep(1000);
      return zarv_serial::recovery::Cycled{};
    };
    spawn_with(h, source, with_recovery(h));
    run_test(h.io, [&]() -> asio::awaitable<void> {
      CO_ASSERT_TRUE(co_await tick_until(h, *source, [&] { return h.has_event("usb_recovery_started"); }, 10));
      CO_ASSERT_TRUE(co_await until([&] { return source->calls.load() == 1; }));
      std::optional<LendReply::Receiver> loan;  // kept: a lend nobody answers is returned at once
      if (why == "frozen") {
        h.send(ActorMsg::Freeze{true});
      } else if (why == "lent") {
        auto [reply, answer] = LendReply::make();
        h.send(ActorMsg::Lend{"picocom", std::move(reply)});
        loan.emplace(std::move(answer));
        auto lent = co_await loan->recv();
        EXPECT_TRUE(lent && *lent);
      } else {
        h.send(ActorMsg::Device{nullptr, "2 devices match the port"});
      }
      co_await tick(h, 1);  // the tick sets the cancel flag; the cycle then returns
      EXPECT_TRUE(co_await tick_until(h, *source, [&] { return h.has_event("usb_recovery", CANCELLED); }));
      co_await tick(h, 20);
      EXPECT_FALSE(h.has_event("usb_recovery", CYCLED));
      EXPECT_FALSE(h.has_event("usb_recovery_failed"));
      EXPECT_EQ(cycles_started(h), 1);
      EXPECT_TRUE(co_await h.stop());
    });
  }
}

// A port nobody wants open is left alone however long its device is missing.
TEST(ActorRecovery, AnUnwantedPortIsNeverCycled) {
  Harness h;
  freeze(h);
  auto source = cycling(zarv_serial::recovery::Cycled{});
  auto settings = with_recovery(h);
  settings.autostart = false;
  spawn_with(h, source, settings);
  run_test(h.io, [&]() -> asio::awaitable<void> {
    co_await tick(h, 10);
    EXPECT_EQ(source->calls.load(), 0);
    EXPECT_FALSE(h.has_event("usb_recovery_started"));
    EXPECT_TRUE(co_await h.stop());
  });
}

// A cycle the back end could not make is journaled with its error and spends the outage: no
// second cycle once the 30 s pause is over.
TEST(ActorRecovery, AFailedCycleIsJournaledAndSpendsTheOutage) {
  Harness h;
  freeze(h);
  auto source = cycling(std::unexpected(zarv_base::Error(zarv_base::ErrorKind::Other, "hub 1-1 did not answer")));
  spawn_with(h, source, with_recovery(h));
  run_test(h.io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tick_until(h, *source, [&] { return h.has_event("usb_recovery_failed", "hub 1-1 did not answer"); }, 10));
    co_await tick(h, 40);
    EXPECT_EQ(cycles_started(h), 1);
    EXPECT_EQ(source->calls.load(), 1);
    EXPECT_TRUE(co_await h.stop());
  });
}

// An attempt that cannot be put on disk first is not made: the warning is logged and no power
// is cut.
TEST(ActorRecovery, AnAttemptTheJournalCannotHoldCutsNoPower) {
  std::ostringstream logged;
  auto old_logger = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("recovery", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)));
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  Harness h;
  freeze(h);
  auto source = cycling(zarv_serial::recovery::Cycled{});
  spawn_with(h, source, with_recovery(h));
  run_test(h.io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await h.handled());
    // No file may grow: the journal takes no line more, as on a full disk.
    struct stat st{};
    ::stat((h.log_dir() + "/events.jsonl").c_str(), &st);
    rlimit full{static_cast<rlim_t>(st.st_size), old_limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &full);
    co_await tick(h, 10);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_NE(logged.str().find("board: USB recovery could not reserve its attempt: "), std::string::npos)
        << logged.str();
    EXPECT_EQ(source->calls.load(), 0);
    EXPECT_FALSE(h.has_event("usb_recovery_started"));
    EXPECT_TRUE(co_await h.stop());
  });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  spdlog::set_default_logger(old_logger);
}

}  // namespace
}  // namespace actor_test
