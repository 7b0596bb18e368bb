#include "rt/mailbox.h"

#include <random>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt_test_util.h"

namespace {
using namespace rt_test;
using zarv_rt::Mailbox;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Mailbox, DeliversInOrderAndEndsAfterTheLastSenderOnceDrained) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    auto [tx, rx] = Mailbox<std::string>::make();
    auto tx2 = tx;
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(tx2.send("b"));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(tx2.send("c"));
    { auto gone = std::move(tx2); }
    EXPECT_TRUE(rx.senders_gone());
    std::vector<std::string> got;
    while (auto m = co_await rx.recv()) got.push_back(*m);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

TEST(Mailbox, WaitingReceiverWakesOnSendAndOnLastSenderGone) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Mailbox<int>::make();
    Cancellable<std::optional<int>> r1;
    r1.start(ex, rx.recv());
    co_await settle();
    EXPECT_FALSE(r1.done);
    tx.send(7);
    co_await settle();
    CO_ASSERT_TRUE(r1.done);
    EXPECT_EQ(r1.value, std::optional<std::optional<int>>(7));

    Cancellable<std::optional<int>> r2;
    r2.start(ex, rx.recv());
    co_await settle();
    { auto gone = std::move(tx); }
    co_await settle();
    CO_ASSERT_TRUE(r2.done);
    EXPECT_EQ(r2.value, std::optional<std::optional<int>>(std::in_place, std::nullopt));
  });
}

TEST(Mailbox, SendReportsTheReceiverGone) {
  auto [tx, rx] = Mailbox<int>::make();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Mailbox, ClosedByTheReceiverStillDrains) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    auto [tx, rx] = Mailbox<int>::make();
    tx.send(1);
    tx.send(2);
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(3));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);  // senders still exist, but it is closed
  });
}

TEST(Mailbox, CancelledRecvTakesNothing) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Mailbox<int>::make();
    // Cancelled while waiting.
    Cancellable<std::optional<int>> r1;
    r1.start(ex, rx.recv());
    co_await settle();
    r1.cancel();
    co_await settle();
    EXPECT_TRUE(r1.aborted);
    // Woken by a send and cancelled before it resumed: the item stays queued.
    Cancellable<std::optional<int>> r2;
    r2.start(ex, rx.recv());
    co_await settle();
    tx.send(1);
    r2.cancel();
    co_await settle();
    EXPECT_TRUE(r2.aborted);
    // An item already queued, cancelled before the receiver resumed.
    Cancellable<std::optional<int>> r3;
    r3.start(ex, rx.recv());
    r3.cancel();
    co_await settle();
    EXPECT_TRUE(r3.aborted);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  });
}

// recv() raced against a timer with `||` many times while items arrive at random moments:
// every item is received exactly once, in order.
TEST(Mailbox, RecvRacedAgainstTimersLosesNothing) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Mailbox<int>::make();
    constexpr int N = 3000;
    auto producer = [](Mailbox<int>::Sender tx) -> asio::awaitable<void> {
      std::mt19937 rng(42);
      for (int i = 0; i < N; ++i) {
        tx.send(i);
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) co_await settle(1);
      }
    };
    asio::co_spawn(ex, producer(std::move(tx)), asio::detached);
    std::vector<int> got;
    std::mt19937 rng(7);
    asio::steady_timer timer(ex);
    for (;;) {
      // The other side is either a timer or a plain post, which completes ahead of a recv()
      // that finds an item queued.
      timer.expires_after(std::chrono::microseconds(rng() % 40));
      // (Not a `?:` with co_await in both branches: g++ 12 destroys such results twice.)
      std::variant<std::monostate, std::optional<int>> r;
      if (rng() % 2)
        r = co_await (timer.async_wait(asio::use_awaitable) || rx.recv());
      else
        r = co_await (asio::post(ex, asio::use_awaitable) || rx.recv());
      if (r.index() == 1) {
        auto& m = std::get<1>(r);
        if (!m) break;
        got.push_back(*m);
      }
    }
    CO_ASSERT_TRUE(got.size() == static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) EXPECT_EQ(got[i], i);
  });
}

}  // namespace
