// Waiting for ports to acknowledge their stop: one limit for all of them, on the daemon's clock.
#include "daemon/core/stop.h"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/test_clock.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Ack = zarv_rt::Oneshot<std::monostate>;

TEST(AwaitAcks, OneLimitForAllThenTheSilentAreLeftOut) {
  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  auto [a_tx, a_rx] = Ack::make();
  auto [b_tx, b_rx] = Ack::make();
  auto [c_tx, c_rx] = Ack::make();
  std::vector<std::pair<std::string, Ack::Receiver>> acks;
  acks.emplace_back("a", std::move(a_rx));
  acks.emplace_back("b", std::move(b_rx));
  acks.emplace_back("c", std::move(c_rx));
  std::optional<std::set<std::string>> got;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    got = co_await zarv_daemon::daemon::await_acks(*clock, std::move(acks), zarv_daemon::daemon::STOP_LIMIT);
  }, asio::detached);
  // On the frozen clock nothing else can happen until the test moves it.
  auto settle = [&] { zarv_test::settle(io); };
  a_tx.send(std::monostate{});
  { auto gone = std::move(b_tx); }  // an actor already gone counts as stopped
  settle();
  EXPECT_FALSE(got) << "c may still answer: no time has passed";
  clock->advance(zarv_daemon::daemon::STOP_LIMIT - 1ms);
  settle();
  EXPECT_FALSE(got);
  clock->advance(1ms);
  settle();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::set<std::string>{"a", "b"}));
}

}  // namespace
