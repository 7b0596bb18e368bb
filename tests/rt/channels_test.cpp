// Oneshot, Watch, Broadcast and Bounded.
#include <string>
#include <vector>

#include "rt/bounded.h"
#include "rt/broadcast.h"
#include "rt/oneshot.h"
#include "rt/watch.h"
#include "rt_test_util.h"

namespace {
using namespace rt_test;
using zarv_rt::Bounded;
using zarv_rt::Broadcast;
using zarv_rt::Closed;
using zarv_rt::Lagged;
using zarv_rt::Oneshot;
using zarv_rt::TrySend;
using zarv_rt::Watch;

// ---- Oneshot

TEST(Oneshot, DeliversTheValueToAWaitingReceiver) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Oneshot<std::string>::make();
    Cancellable<std::optional<std::string>> r;
    // recv() is started before anything is sent, and the check that it is not done shows that it
    // is waiting. The value therefore has to wake a receiver, not just lie ready for one.
    r.start(ex, rx.recv());
    co_await settle();
    EXPECT_FALSE(r.done);
    EXPECT_TRUE(tx.send("done"));
    // A oneshot carries one value, so a second send() reports false and the first value stands.
    EXPECT_FALSE(tx.send("again"));
    co_await settle();
    CO_ASSERT_TRUE(r.value.has_value());
    EXPECT_EQ(*r.value, std::optional<std::string>("done"));
    EXPECT_TRUE(rx.is_terminated());
  });
}

TEST(Oneshot, SenderDroppedUnsentReadsAsClosed) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Oneshot<int>::make();
    Cancellable<std::optional<int>> r;
    r.start(ex, rx.recv());
    co_await settle();
    { auto gone = std::move(tx); }
    // A structured binding lives until its scope ends, so the sender is moved into a local that
    // dies at its closing brace. The same trick drops one end of a channel throughout these tests.
    co_await settle();
    CO_ASSERT_TRUE(r.value.has_value());
    // Two optionals are nested here: the outer one says that recv() finished, the inner one is
    // empty because no value was sent.
    EXPECT_EQ(*r.value, std::nullopt);
    EXPECT_TRUE(rx.is_terminated());
  });
}

TEST(Oneshot, SenderSeesTheReceiverGone) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Oneshot<int>::make();
    EXPECT_FALSE(tx.is_closed());
    Cancellable<bool> watcher;
    // The sender is passed as a parameter, not captured. The lambda object dies at the end of this
    // statement while its coroutine is still suspended, so a capture would dangle; the reference
    // points at tx, which outlives the wait.
    watcher.start(ex, [](Oneshot<int>::Sender& tx) -> asio::awaitable<bool> {
      co_await tx.closed();
      co_return true;
    }(tx));
    co_await settle();
    EXPECT_FALSE(watcher.done);
    { auto gone = std::move(rx); }
    co_await settle();
    EXPECT_TRUE(watcher.done);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(3));
  });
}

TEST(Oneshot, CancelledRecvLeavesTheValue) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Oneshot<int>::make();
    Cancellable<std::optional<int>> r;
    r.start(ex, rx.recv());
    co_await settle();
    // Nothing is awaited between send() and cancel(), so the woken recv() is cancelled before it
    // resumes. The value must stay in the channel for the next recv().
    tx.send(5);
    r.cancel();
    co_await settle();
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(5));
  });
}

// ---- Watch

TEST(Watch, ChangedWakesOnNewVersionsAndCoalesces) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Watch<int>::make(0);
    EXPECT_FALSE(rx.has_changed());
    Cancellable<bool> c;
    c.start(ex, rx.changed());
    co_await settle();
    EXPECT_FALSE(c.done);
    // send_replace() returns the value it replaced. The second call comes before the waiting
    // receiver can resume, so a single changed() covers versions 1 and 2 and borrow() shows just
    // the latest.
    EXPECT_EQ(tx.send_replace(1), 0);
    tx.send_replace(2);
    co_await settle();
    CO_ASSERT_TRUE(c.value.has_value());
    EXPECT_TRUE(*c.value);
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.has_changed());  // both versions seen by the one changed()
  });
}

TEST(Watch, SendIfModifiedBumpsOnlyWhenTold) {
  auto [tx, rx] = Watch<std::vector<int>>::make({});
  // The callback edits the value in place, and its return decides whether receivers are told. With
  // false the version stays as it was.
  EXPECT_FALSE(tx.send_if_modified([](std::vector<int>&) { return false; }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](std::vector<int>& v) {
    v.push_back(4);
    return true;
  }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), std::vector<int>{4});
  EXPECT_FALSE(rx.has_changed());
  // mark_changed() makes the current value count as unseen again without a new send.
  rx.mark_changed();
  EXPECT_TRUE(rx.has_changed());
  auto rx2 = rx;  // a copy has seen what the original saw
  EXPECT_TRUE(rx2.has_changed());
  // A new subscriber starts with the current version seen, whatever the other receivers have
  // marked. That makes three receivers: rx, rx2 and rx3.
  auto rx3 = tx.subscribe();
  EXPECT_FALSE(rx3.has_changed());
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Watch, ClosedWhenTheSenderGoesButUnseenChangeComesFirst) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Watch<int>::make(0);
    tx.send_replace(9);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.sender_gone());
    // The value 9 was sent before the sender went, so the first changed() still reports it. With
    // that version seen, the second one has only the closing to report and returns false.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 9);
    EXPECT_FALSE(co_await rx.changed());

    auto [tx2, rx2] = Watch<int>::make(0);
    // Here the receiver is already waiting, with nothing unseen, when the sender goes. The wait
    // must end with false and not hang.
    Cancellable<bool> c;
    c.start(ex, rx2.changed());
    co_await settle();
    { auto gone = std::move(tx2); }
    co_await settle();
    CO_ASSERT_TRUE(c.value.has_value());
    EXPECT_FALSE(*c.value);
  });
}

TEST(Watch, CancelledChangedMarksNothingSeen) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Watch<int>::make(0);
    Cancellable<bool> c;
    c.start(ex, rx.changed());
    co_await settle();
    // As with the oneshot, the send and the cancel both happen before the waiter resumes. Had the
    // cancelled changed() marked version 1 as seen, the receiver would miss it.
    tx.send_replace(1);
    c.cancel();
    co_await settle();
    EXPECT_TRUE(c.aborted);
    EXPECT_TRUE(rx.has_changed());
  });
}

// ---- Broadcast

TEST(Broadcast, EveryReceiverGetsEveryItemInOrder) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    auto [tx, rx1] = Broadcast<int>::make(16);
    auto rx2 = tx.subscribe();
    // send() returns the number of receivers that will get the item: two here, three once late has
    // joined.
    EXPECT_EQ(tx.send(1), 2u);
    auto late = tx.subscribe();  // sees only what comes after it
    EXPECT_EQ(tx.send(2), 3u);
    // The loop goes over pointers because a copied receiver has a position of its own, and reading
    // from copies would not move rx1 and rx2.
    for (auto* rx : {&rx1, &rx2}) {
      EXPECT_EQ(std::get<int>(co_await rx->recv()), 1);
      EXPECT_EQ(std::get<int>(co_await rx->recv()), 2);
    }
    EXPECT_EQ(std::get<int>(co_await late.recv()), 2);
    EXPECT_EQ(late.try_recv(), std::nullopt);
  });
}

TEST(Broadcast, ReceiverThatFallsBehindGetsLaggedThenTheOldestKeptItems) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    auto [tx, rx] = Broadcast<int>::make(256);
    // 300 items go into room for 256, so items 0 to 43 are overwritten. pending() counts the 256
    // that are kept, not the 44 that are lost.
    constexpr int N = 256 + 44;
    for (int i = 0; i < N; ++i) tx.send(i);
    EXPECT_EQ(rx.pending(), 256u);
    auto first = co_await rx.recv();
    CO_ASSERT_TRUE(std::holds_alternative<Lagged>(first));
    // The lag notice comes first and uses up no item: the next recv() gives 44, the oldest one
    // kept.
    EXPECT_EQ(std::get<Lagged>(first).missed, 44u);
    for (int i = 44; i < N; ++i) {
      auto item = co_await rx.recv();
      CO_ASSERT_TRUE(std::holds_alternative<int>(item));
      EXPECT_EQ(std::get<int>(item), i);
    }
    // Lagging again later reports only the new loss.
    for (int i = 0; i < 300; ++i) tx.send(1000 + i);
    // The receiver had caught up, so the count starts afresh: of 1000 to 1299 the first 44 are
    // lost, and 1044 is the oldest left.
    EXPECT_EQ(std::get<Lagged>(co_await rx.recv()).missed, 44u);
    EXPECT_EQ(std::get<int>(co_await rx.recv()), 1044);
  });
}

TEST(Broadcast, ClosedAfterTheLastSenderOnceDrained) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Broadcast<std::string>::make(4);
    // The copy takes over the position of rx, which is before "x", so both receivers get the item.
    auto rx2 = rx;
    tx.send("x");
    Cancellable<Broadcast<std::string>::Item> waiting;
    {
      auto [tx_other, rx_other] = Broadcast<std::string>::make(4);
      waiting.start(ex, rx_other.recv());
      co_await settle();
      EXPECT_FALSE(waiting.done);
      { auto gone = std::move(tx_other); }
      // The waiting recv() has to finish inside this block, because rx_other is destroyed at its
      // end.
      co_await settle();
    }
    CO_ASSERT_TRUE(waiting.value.has_value());
    EXPECT_TRUE(std::holds_alternative<Closed>(*waiting.value));
    { auto gone = std::move(tx); }
    // Closing does not discard what was sent: each receiver gets its queued item first and Closed
    // after it.
    for (auto* r : {&rx, &rx2}) {
      EXPECT_EQ(std::get<std::string>(co_await r->recv()), "x");
      EXPECT_TRUE(std::holds_alternative<Closed>(co_await r->recv()));
    }
  });
}

TEST(Broadcast, CancelledRecvKeepsThePosition) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Broadcast<int>::make(8);
    Cancellable<Broadcast<int>::Item> r;
    r.start(ex, rx.recv());
    co_await settle();
    tx.send(1);
    // The item arrived but recv() was cancelled before resuming. The position must not have moved,
    // or the next recv() would skip item 1.
    r.cancel();
    co_await settle();
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(std::get<int>(co_await rx.recv()), 1);
  });
}

TEST(Broadcast, SendWithoutReceiversKeepsNothing) {
  auto [tx, rx] = Broadcast<int>::make(8);
  { auto gone = std::move(rx); }
  // With no receiver the item is dropped and the count is 0. A later subscriber starts after it
  // and finds nothing.
  EXPECT_EQ(tx.send(1), 0u);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(rx2.try_recv(), std::nullopt);
}

// ---- Bounded

TEST(Bounded, TrySendReportsFullAndKeepsTheItem) {
  auto [tx, rx] = Bounded<std::string>::make(8);
  for (int i = 0; i < 8; ++i) {
    std::string s = std::to_string(i);
    EXPECT_EQ(tx.try_send(std::move(s)), TrySend::Sent);
  }
  std::string extra = "extra";
  // try_send() takes an rvalue but moves from it only when it returns Sent. After Full or Closed
  // the caller still owns the string, which is why extra can be offered again below.
  EXPECT_EQ(tx.try_send(std::move(extra)), TrySend::Full);
  EXPECT_EQ(extra, "extra");
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("0"));
  EXPECT_EQ(tx.try_send(std::move(extra)), TrySend::Sent);
  // Closing from the receiving side refuses new items even when there might be room for them.
  rx.close();
  std::string late = "late";
  EXPECT_EQ(tx.try_send(std::move(late)), TrySend::Closed);
  EXPECT_EQ(late, "late");
}

TEST(Bounded, SendWaitsForRoomAndWaitingSendersGoInOrder) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Bounded<int>::make(1);
    // This item fills the single place, so both sends below have to wait.
    EXPECT_TRUE(co_await tx.send(0));
    Cancellable<bool> s1, s2;
    s1.start(ex, tx.send(1));
    s2.start(ex, tx.send(2));
    co_await settle();
    EXPECT_FALSE(s1.done);
    EXPECT_FALSE(s2.done);
    std::vector<int> got;
    // Taking an item frees the place for the sender that has waited longest, so 1 arrives before 2
    // even though both were waiting.
    for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.recv());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    // The last sender may have been woken but not yet resumed, so it gets a turn before its result
    // is read.
    co_await settle();
    EXPECT_TRUE(s1.value.value_or(false));
    EXPECT_TRUE(s2.value.value_or(false));
  });
}

TEST(Bounded, DrainsQueuedItemsBeforeReportingClosed) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Every sender gone.
    {
      auto [tx, rx] = Bounded<int>::make(8);
      // Eight items fit exactly, so no send() waits here, where a wait would never end because
      // nothing is receiving yet.
      for (int i = 0; i < 8; ++i) EXPECT_TRUE(co_await tx.send(i));
      { auto gone = std::move(tx); }
      std::vector<int> got;
      while (auto v = co_await rx.recv()) got.push_back(*v);
      EXPECT_EQ(got.size(), 8u);
    }
    // The receiver closes it: a waiting sender gets false, queued items still come.
    {
      auto [tx, rx] = Bounded<int>::make(2);
      EXPECT_TRUE(co_await tx.send(1));
      EXPECT_TRUE(co_await tx.send(2));
      Cancellable<bool> blocked;
      blocked.start(ex, tx.send(3));
      co_await settle();
      rx.close();
      co_await settle();
      // The item of the waiting send is not queued: only 1 and 2 come out below, followed by the
      // end.
      EXPECT_EQ(blocked.value, std::optional<bool>(false));
      EXPECT_FALSE(co_await tx.send(4));
      EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
      EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
  });
}

TEST(Bounded, CancelledSendQueuesNothingAndKeepsNoRoom) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Bounded<int>::make(1);
    EXPECT_TRUE(co_await tx.send(0));
    Cancellable<bool> s;
    s.start(ex, tx.send(1));
    co_await settle();
    EXPECT_EQ(*co_await rx.recv(), 0);  // room handed to the waiting send...
    s.cancel();                          // ...which is cancelled before it resumes
    co_await settle();
    EXPECT_TRUE(s.aborted);
    // The cancelled send must neither leave its item behind nor hold on to the place it was given.
    // A place lost this way would make the channel of size 1 report Full from then on.
    EXPECT_EQ(rx.size(), 0u);
    std::int32_t v = 2;
    EXPECT_EQ(tx.try_send(std::move(v)), TrySend::Sent);  // the room came back
  });
}

TEST(Bounded, CancelledRecvTakesNothing) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Bounded<int>::make(4);
    Cancellable<std::optional<int>> r;
    r.start(ex, rx.recv());
    co_await settle();
    int v = 1;
    // The item is queued and the waiter woken, but the cancel comes before it resumes. The item
    // has to stay queued for the recv() at the end.
    tx.try_send(std::move(v));
    r.cancel();
    co_await settle();
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  });
}

}  // namespace

// ---- wait_ready: a wait that takes nothing, for a task waiting on several sources at once

// Wraps a wait_ready() so that Cancellable sees whether it returned (done, not aborted).
template <class Rx>
asio::awaitable<bool> waited(Rx& rx) {
  // The line after this is reached only if wait_ready() returns. Had it thrown on cancellation,
  // Cancellable would show aborted instead of a value.
  co_await rx.wait_ready();
  co_return true;
}

// Each channel's wait ends when there is something to take (or the end), takes nothing, and a
// cancelled wait returns instead of throwing, with nothing taken either.
TEST(WaitReady, EndsWhenReadyTakesNothingAndEndsQuietlyWhenCancelled) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    {
      auto [tx, rx] = Watch<int>::make(0);
      Cancellable<bool> w;
      w.start(ex, waited(rx));
      co_await settle();
      EXPECT_FALSE(w.done);
      tx.send_replace(1);
      co_await settle();
      EXPECT_TRUE(w.done && w.value == std::optional<bool>(true));
      EXPECT_TRUE(rx.has_changed());  // nothing was marked seen
      // The version is still unseen after the first wait, so without this the next wait would end
      // at once and there would be nothing to cancel.
      rx.mark_unchanged();
      Cancellable<bool> c;
      c.start(ex, waited(rx));
      co_await settle();
      c.cancel();
      co_await settle();
      EXPECT_TRUE(c.done && !c.aborted && !c.other_error);
      { auto gone = std::move(tx); }
      // With the sender gone a wait has to end even though there is no new value; otherwise a task
      // waiting on several sources would never learn of the end.
      Cancellable<bool> end;
      end.start(ex, waited(rx));
      co_await settle();
      EXPECT_TRUE(end.done);
    }
    {
      auto [tx, rx] = Bounded<int>::make(4);
      Cancellable<bool> w;
      w.start(ex, waited(rx));
      co_await settle();
      EXPECT_FALSE(w.done);
      int v = 7;
      tx.try_send(std::move(v));
      co_await settle();
      EXPECT_TRUE(w.done && w.value == std::optional<bool>(true));
      // Taking the item also empties the queue, so that the next wait really waits until it is
      // cancelled.
      EXPECT_EQ(rx.try_recv(), std::optional<int>(7));  // still there to take
      Cancellable<bool> c;
      c.start(ex, waited(rx));
      co_await settle();
      c.cancel();
      co_await settle();
      EXPECT_TRUE(c.done && !c.aborted && !c.other_error);
      // An empty queue alone is not the end. ended() turns true only after the sender has gone as
      // well, as checked below.
      EXPECT_FALSE(rx.ended());
      { auto gone = std::move(tx); }
      Cancellable<bool> end;
      end.start(ex, waited(rx));
      co_await settle();
      EXPECT_TRUE(end.done);
      EXPECT_TRUE(rx.ended());
    }
    {
      auto [tx, rx] = Broadcast<int>::make(4);
      Cancellable<bool> w;
      w.start(ex, waited(rx));
      co_await settle();
      EXPECT_FALSE(w.done);
      tx.send(9);
      co_await settle();
      EXPECT_TRUE(w.done && w.value == std::optional<bool>(true));
      auto item = rx.try_recv();
      CO_ASSERT_TRUE(item.has_value());
      // Index 0 of the variant is the item itself, so this also shows that no lag or closing was
      // reported in its place.
      EXPECT_EQ(std::get<0>(*item), 9);
      Cancellable<bool> c;
      c.start(ex, waited(rx));
      co_await settle();
      c.cancel();
      co_await settle();
      EXPECT_TRUE(c.done && !c.aborted && !c.other_error);
      { auto gone = std::move(tx); }
      // The queue is empty and the sender gone, so the wait ends for the closing alone.
      Cancellable<bool> end;
      end.start(ex, waited(rx));
      co_await settle();
      EXPECT_TRUE(end.done);
    }
  });
}
