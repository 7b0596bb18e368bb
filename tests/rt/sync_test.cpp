// Semaphore, AsyncMutex and Notify.
#include <vector>

#include "rt/async_mutex.h"
#include "rt/notify.h"
#include "rt/semaphore.h"
#include "rt_test_util.h"

namespace {
using namespace rt_test;
using zarv_rt::AsyncMutex;
using zarv_rt::Notify;
using zarv_rt::Semaphore;

// Wraps the wait in an awaitable<bool> so that Cancellable<bool> can run it and a test can tell a
// wake-up (`done`) from a cancellation (`aborted`). The Notify is held by reference and must
// outlive the coroutine.
asio::awaitable<bool> notified(Notify& n) {
  co_await n.notified();
  co_return true;
}

TEST(Semaphore, PermitsComeBackWhenDropped) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    Semaphore sem(3);
    {
      auto a = co_await sem.acquire(2);
      CO_ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->units(), 2u);
      EXPECT_EQ(sem.available(), 1u);
      // Both `a` and `moved` are destroyed at the closing brace, but the two units may come back
      // only once: 1 + 2 = 3 below, where a second return would give 5.
      auto moved = std::move(*a);
      // A refused try_acquire must take nothing: it asks for 2 with 1 free, and that 1 is still
      // there afterwards.
      EXPECT_EQ(sem.try_acquire(2), std::nullopt);
      EXPECT_EQ(sem.available(), 1u);
    }
    EXPECT_EQ(sem.available(), 3u);
    auto f = sem.try_acquire(1);
    f->forget();
    EXPECT_EQ(sem.available(), 2u);
  });
}

TEST(Semaphore, WaitersAreGrantedInOrder) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Semaphore sem(0);
    std::vector<int> order;
    // The coroutine reaches `sem` and `order` through the lambda object, not through copies in its
    // frame, so `waiter` has to outlive both calls.
    auto waiter = [&](int id, std::size_t n) -> asio::awaitable<bool> {
      auto p = co_await sem.acquire(n);
      order.push_back(id);
      // Without this the units would return when `p` is destroyed, and the final count would be 4
      // instead of 0.
      p->forget();
      co_return true;
    };
    Cancellable<bool> big, small;
    big.start(ex, waiter(1, 3));
    small.start(ex, waiter(2, 1));
    co_await settle();
    sem.release(2);  // enough for the small one, but the big one queued first
    co_await settle();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(sem.try_acquire(1), std::nullopt);  // no barging past the queue either
    // Now 4 units have been released in all: 3 go to the first waiter and 1 to the second, which
    // leaves none.
    sem.release(2);
    co_await settle();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(sem.available(), 0u);
  });
}

TEST(Semaphore, CancelledWaiterHoldsNothing) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Semaphore sem(1);
    auto held = co_await sem.acquire(1);
    // A front waiter that leaves lets the one behind it through.
    Cancellable<std::optional<Semaphore::Permit>> big, small;
    big.start(ex, sem.acquire(5));
    small.start(ex, sem.acquire(1));
    co_await settle();
    // The freed unit is too little for the front request of 5, and the request for 1 behind it
    // still has to wait its turn.
    held->reset();
    co_await settle();
    EXPECT_FALSE(small.done);
    // No release follows this, so removing the front waiter must itself pass the free unit to the
    // next one.
    big.cancel();
    co_await settle();
    EXPECT_TRUE(big.aborted);
    CO_ASSERT_TRUE(small.value.has_value());
    // `value` is an optional around the optional permit; clearing the outer one destroys the
    // permit inside.
    small.value.reset();  // drops the permit
    EXPECT_EQ(sem.available(), 1u);

    // Granted and cancelled in the same moment: the units return.
    auto again = co_await sem.acquire(1);
    Cancellable<std::optional<Semaphore::Permit>> w;
    w.start(ex, sem.acquire(1));
    co_await settle();
    again->reset();
    // There is no co_await between reset() and cancel(), so `w` cannot resume in between. A grant
    // lost here would leave 0 units available.
    w.cancel();
    co_await settle();
    EXPECT_TRUE(w.aborted);
    EXPECT_EQ(sem.available(), 1u);
  });
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Semaphore sem(0);
    Cancellable<std::optional<Semaphore::Permit>> w;
    w.start(ex, sem.acquire(1));
    co_await settle();
    sem.close();
    co_await settle();
    CO_ASSERT_TRUE(w.value.has_value());
    // The outer optional shows that acquire() returned instead of hanging; the empty inner one is
    // how a closed semaphore reports failure.
    EXPECT_FALSE(w.value->has_value());
    EXPECT_FALSE((co_await sem.acquire(1)).has_value());
  });
}

TEST(AsyncMutex, LocksInOrderAndUnlocksOnDrop) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    AsyncMutex m;
    std::vector<int> order;
    auto g = co_await m.lock();
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock().has_value());
    auto worker = [&](int id) -> asio::awaitable<bool> {
      auto guard = co_await m.lock();
      // The guard lives until the coroutine ends, so `id` and `-id` stay neighbours in `order`
      // only if no other worker gets in during the wait between them.
      order.push_back(id);
      co_await settle(2);  // holds the lock across a wait
      order.push_back(-id);
      co_return true;
    };
    Cancellable<bool> a, b, c;
    a.start(ex, worker(1));
    b.start(ex, worker(2));
    c.start(ex, worker(3));
    co_await settle();
    b.cancel();  // leaves the queue
    // The lock is still held when `b` is cancelled, so `b` leaves as a waiter and never as an
    // owner. `g` lives to the end of the test, so the workers could not start without this
    // explicit unlock.
    g.unlock();
    co_await settle(20);
    EXPECT_TRUE(b.aborted);
    EXPECT_EQ(order, (std::vector<int>{1, -1, 3, -3}));
    EXPECT_FALSE(m.is_locked());
  });
}

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Notify n;
    n.notify_one();
    n.notify_one();
    EXPECT_TRUE(n.has_permit());
    co_await n.notified();  // the stored permit
    EXPECT_FALSE(n.has_permit());
    Cancellable<bool> w;
    w.start(ex, notified(n));
    co_await settle();
    EXPECT_FALSE(w.done);  // only one permit was stored
    n.notify_one();
    co_await settle();
    EXPECT_TRUE(w.done);
  });
}

TEST(Notify, NotifyWaitersWakesAllAndStoresNothing) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Notify n;
    Cancellable<bool> a, b;
    a.start(ex, notified(n));
    b.start(ex, notified(n));
    // Both coroutines must already be waiting here: notify_waiters() leaves no permit behind, so
    // one that arrived later would sleep on.
    co_await settle();
    n.notify_waiters();
    co_await settle();
    EXPECT_TRUE(a.done && b.done);
    EXPECT_FALSE(n.has_permit());
  });
}

TEST(Notify, CancelledWaiterPassesTheWakeUpOn) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Notify n;
    Cancellable<bool> first, second;
    first.start(ex, notified(n));
    second.start(ex, notified(n));
    co_await settle();
    n.notify_one();  // reaches `first`...
    first.cancel();  // ...which gives up before resuming
    co_await settle();
    EXPECT_TRUE(first.aborted);
    // Only one notify_one() was called, so `second` can have finished only by getting the wake-up
    // that `first` gave up.
    EXPECT_TRUE(second.value.value_or(false));

    // With nobody else waiting, it goes back into the stored permit.
    Cancellable<bool> only;
    only.start(ex, notified(n));
    co_await settle();
    n.notify_one();
    only.cancel();
    co_await settle();
    EXPECT_TRUE(only.aborted);
    EXPECT_TRUE(n.has_permit());
  });
}

}  // namespace
