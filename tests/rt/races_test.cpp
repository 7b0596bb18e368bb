// Every taking operation raced with `||` against an operation that completes at about the
// same moment (a plain post, or a short timer): what the loser took must not be lost.
#include <random>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/bounded.h"
#include "rt/broadcast.h"
#include "rt/notify.h"
#include "rt/semaphore.h"
#include "rt/watch.h"
#include "rt_test_util.h"

namespace {
using namespace rt_test;
using namespace boost::asio::experimental::awaitable_operators;

constexpr int kItems = 2000;

// Races `op()` against a post or a timer until `done(result)`; returns the results `op`
// won with.
template <class Op>
asio::awaitable<void> race(asio::any_io_executor ex, Op op, std::mt19937& rng, auto on_win) {
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(std::chrono::microseconds(rng() % 40));
    // (Not a `?:` with co_await in both branches: g++ 12 destroys such results twice.)
    bool won_by_op;
    bool go_on = true;
    if (rng() % 2) {
      auto r = co_await (timer.async_wait(asio::use_awaitable) || op());
      won_by_op = r.index() == 1;
      if (won_by_op) go_on = on_win(std::move(std::get<1>(r)));
    } else {
      auto r = co_await (asio::post(ex, asio::use_awaitable) || op());
      won_by_op = r.index() == 1;
      if (won_by_op) go_on = on_win(std::move(std::get<1>(r)));
    }
    if (!go_on) co_return;
  }
}

// A producer that calls `send(i)` for every i, pausing at random between items.
template <class Send>
asio::awaitable<void> produce(Send send, unsigned seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < kItems; ++i) {
    co_await send(i);
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) co_await settle(1);
  }
}

TEST(Races, BoundedRecvLosesNothing) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = zarv_rt::Bounded<int>::make(8);
    asio::co_spawn(ex, produce([tx = std::move(tx)](int i) mutable -> asio::awaitable<void> {
      co_await tx.send(i);
    }, 1), asio::detached);
    std::vector<int> got;
    std::mt19937 rng(2);
    co_await race(ex, [&] { return rx.recv(); }, rng, [&](std::optional<int> v) {
      if (!v) return false;
      got.push_back(*v);
      return true;
    });
    CO_ASSERT_TRUE(got.size() == static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);
  });
}

TEST(Races, BroadcastRecvLosesNothing) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = zarv_rt::Broadcast<int>::make(kItems);  // big enough never to lag
    asio::co_spawn(ex, produce([tx = std::move(tx)](int i) mutable -> asio::awaitable<void> {
      tx.send(i);
      co_return;
    }, 3), asio::detached);
    std::vector<int> got;
    std::mt19937 rng(4);
    co_await race(ex, [&] { return rx.recv(); }, rng, [&](zarv_rt::Broadcast<int>::Item item) {
      if (!std::holds_alternative<int>(item)) return false;
      got.push_back(std::get<int>(item));
      return true;
    });
    CO_ASSERT_TRUE(got.size() == static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);
  });
}

TEST(Races, WatchChangedMissesNoChange) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = zarv_rt::Watch<int>::make(-1);
    int seen = -1;
    int missed = 0;
    // Each new value waits until the receiver has reported it (or gives up after a while).
    asio::co_spawn(ex, produce([&, tx = std::move(tx)](int i) mutable -> asio::awaitable<void> {
      tx.send_replace(i);
      int rounds = 0;
      while (seen != i && ++rounds < 500) co_await settle(1);
      if (seen != i) ++missed;
    }, 5), asio::detached);
    std::mt19937 rng(6);
    co_await race(ex, [&] { return rx.changed(); }, rng, [&](bool changed) {
      if (!changed) return false;
      seen = rx.borrow();
      return true;
    });
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(seen, kItems - 1);
  });
}

TEST(Races, NotifyLosesNoWakeUp) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    zarv_rt::Notify n;
    int sent = 0, woken = 0;
    std::mt19937 rng(8);
    asio::co_spawn(ex, produce([&](int) -> asio::awaitable<void> {
      // One wake-up at a time: the next only after the previous one was taken.
      while (n.has_permit() || sent != woken) co_await settle(1);
      ++sent;
      n.notify_one();
    }, 7), asio::detached);
    auto notified = [&]() -> asio::awaitable<bool> {
      co_await n.notified();
      co_return true;
    };
    co_await race(ex, notified, rng, [&](bool) { return ++woken < kItems; });
    EXPECT_EQ(woken, kItems);
    EXPECT_EQ(sent, kItems);
  });
}

TEST(Races, SemaphoreAcquireKeepsNoUnits) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    zarv_rt::Semaphore sem(2);
    bool holder_done = false;
    auto holder = [&]() -> asio::awaitable<void> {
      std::mt19937 rng(9);
      for (int i = 0; i < kItems; ++i) {
        auto p = co_await sem.acquire(1);
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) co_await settle(1);
      }
      holder_done = true;
    };
    asio::co_spawn(ex, holder(), asio::detached);
    std::mt19937 rng(10);
    int wins = 0;
    co_await race(ex, [&] { return sem.acquire(2); }, rng, [&](std::optional<zarv_rt::Semaphore::Permit>) {
      return ++wins < 300;
    });
    while (!holder_done) co_await settle(1);
    EXPECT_EQ(sem.available(), 2u);
  });
}

}  // namespace
