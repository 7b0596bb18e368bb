// Select: one wait on several channels.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rt/bounded.h"
#include "rt/broadcast.h"
#include "rt/select.h"
#include "rt/watch.h"
#include "rt_test_util.h"

namespace {
using namespace rt_test;
using zarv_rt::Bounded;
using zarv_rt::Broadcast;
using zarv_rt::Select;
using zarv_rt::Watch;

// Cancellable hands its handler a value, so the void wait is wrapped to return true. An empty
// value afterwards means that the wait is still pending or threw.
asio::awaitable<bool> waited(Select& sel) {
  co_await sel.wait();
  co_return true;
}

// One channel of each kind, each armed on its own slot of one select.
struct Channels {
  // Declared before the slots, which are built from it; destruction runs in reverse, so the
  // channels go first and the select last.
  Select sel;
  Select::Slot on_watch{sel}, on_bounded{sel}, on_broadcast{sel};
  // Optionals let a test destroy one end with reset(), which is how a sender disappears here.
  std::optional<Watch<int>::Sender> wtx;
  std::optional<Watch<int>::Receiver> wrx;
  std::optional<Bounded<int>::Sender> btx;
  std::optional<Bounded<int>::Receiver> brx;
  std::optional<Broadcast<int>::Sender> ctx;
  std::optional<Broadcast<int>::Receiver> crx;
  Channels() {
    auto [a, b] = Watch<int>::make(0);
    wtx.emplace(std::move(a));
    wrx.emplace(std::move(b));
    auto [c, d] = Bounded<int>::make(4);
    btx.emplace(std::move(c));
    brx.emplace(std::move(d));
    auto [e, f] = Broadcast<int>::make(4);
    ctx.emplace(std::move(e));
    crx.emplace(std::move(f));
  }
  // Arming lasts for one wake: a woken slot leaves its channel and must listen again to be woken
  // again.
  void arm() {
    wrx->listen(on_watch);
    brx->listen(on_bounded);
    crx->listen(on_broadcast);
  }
};

TEST(Select, AnyArmedChannelEndsTheWaitOncePerArming) {
  struct Case {
    const char* what;
    std::function<void(Channels&)> poke;
    Select::Slot Channels::* woken;
  };
  // Each channel has two causes, a new value and the loss of its last sender, and both must wake
  // the same slot.
  const std::vector<Case> cases = {
      {"a new watch version", [](Channels& c) { c.wtx->send_replace(1); }, &Channels::on_watch},
      {"the watch's sender gone", [](Channels& c) { c.wtx.reset(); }, &Channels::on_watch},
      {"a queued item", [](Channels& c) { (void)c.btx->try_send(1); }, &Channels::on_bounded},
      {"the queue's senders gone", [](Channels& c) { c.btx.reset(); }, &Channels::on_bounded},
      {"a broadcast item", [](Channels& c) { c.ctx->send(1); }, &Channels::on_broadcast},
      {"the broadcast's senders gone", [](Channels& c) { c.ctx.reset(); }, &Channels::on_broadcast},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    run_async([&k](asio::any_io_executor ex) -> asio::awaitable<void> {
      Channels c;
      c.arm();
      Cancellable<bool> w;
      w.start(ex, waited(c.sel));
      co_await settle();
      // Shows that the wait was really pending, so that the poke is what ends it.
      EXPECT_FALSE(w.done);
      k.poke(c);
      co_await settle();
      EXPECT_TRUE(w.value.value_or(false));
      // The woken slot has left its channel; the others stay armed until disarmed.
      EXPECT_FALSE((c.*k.woken).armed());
      // Three slots were armed and the woken one left, so the sum of the flags is 2.
      int armed = c.on_watch.armed() + c.on_bounded.armed() + c.on_broadcast.armed();
      EXPECT_EQ(armed, 2);
      c.sel.disarm_all();
      EXPECT_FALSE(c.on_watch.armed() || c.on_bounded.armed() || c.on_broadcast.armed());

      // Not armed again: more of the same wakes nobody.
      Cancellable<bool> again;
      again.start(ex, waited(c.sel));
      co_await settle();
      // The poke may have destroyed a sender, so only those that still exist are used.
      if (c.wtx) c.wtx->send_replace(2);
      if (c.btx) (void)c.btx->try_send(2);
      if (c.ctx) c.ctx->send(2);
      co_await settle();
      EXPECT_FALSE(again.done);
      // The completion handler writes into `again`, so the task has to end before that object goes
      // out of scope.
      again.cancel();
      co_await settle();
    });
  }
}

TEST(Select, AWakeWhileNobodyWaitsEndsTheNextWaitAtOnce) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Channels c;
    c.arm();
    c.wtx->send_replace(1);
    // The wake is remembered in the select, and the next wait uses it up, as the check after that
    // wait shows.
    EXPECT_TRUE(c.sel.woken());
    Cancellable<bool> w;
    w.start(ex, waited(c.sel));
    co_await settle();
    EXPECT_TRUE(w.value.value_or(false));
    EXPECT_FALSE(c.sel.woken());
    // disarm_all forgets a wake: the task looks at its channels before it waits again.
    c.arm();
    (void)c.btx->try_send(1);
    c.sel.disarm_all();
    EXPECT_FALSE(c.sel.woken());
  });
}

TEST(Select, ACancelledWaitReturnsQuietlyAndTheSelectWaitsAgain) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Channels c;
    c.arm();
    Cancellable<bool> w;
    w.start(ex, waited(c.sel));
    co_await settle();
    w.cancel();
    co_await settle();
    // The cancelled wait returns normally, so `waited` still yields true. A return alone therefore
    // does not prove a wake; the caller has to look at its channels.
    EXPECT_TRUE(w.value.value_or(false));
    EXPECT_FALSE(w.aborted);
    // The slots stayed armed: the next wait ends at the next wake.
    Cancellable<bool> next;
    next.start(ex, waited(c.sel));
    co_await settle();
    EXPECT_FALSE(next.done);
    c.ctx->send(1);
    co_await settle();
    EXPECT_TRUE(next.value.value_or(false));
  });
}

TEST(Select, AFirstSlotIsWokenBeforeTheChannelsOtherWaiters) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = Watch<int>::make(0);
    constexpr int N = 4;
    std::vector<std::unique_ptr<Select>> sels;
    std::vector<std::unique_ptr<Select::Slot>> slots;
    std::vector<Watch<int>::Receiver> rxs;
    std::vector<int> order;
    std::vector<Cancellable<bool>> tasks(N);
    for (int i = 0; i < N; ++i) {
      // Held by pointer so that growing the vectors does not move a select that a slot refers to,
      // or a slot that stands in a watch's list.
      sels.push_back(std::make_unique<Select>());
      slots.push_back(std::make_unique<Select::Slot>(*sels.back()));
      rxs.push_back(rx);
    }
    // Armed in order 0..3, with 2 asking to be first.
    for (int i = 0; i < N; ++i) rxs[i].listen(*slots[i], i == 2);
    for (int i = 0; i < N; ++i) {
      // The lambda takes parameters instead of captures: the coroutine runs after this iteration
      // has destroyed `body`, and captures would be gone with it.
      auto body = [](Select& sel, std::vector<int>& order, int id) -> asio::awaitable<bool> {
        co_await sel.wait();
        order.push_back(id);
        co_return true;
      };
      tasks[i].start(ex, body(*sels[i], order, i));
    }
    co_await settle();
    tx.send_replace(1);
    co_await settle();
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1, 3}));
  });
}

TEST(Select, ASlotOrSelectGoneFirstLeavesNothingBehind) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    auto [tx, rx] = Watch<int>::make(0);
    {
      Select sel;
      auto slot = std::make_unique<Select::Slot>(sel);
      rx.listen(*slot);
      slot.reset();  // leaves the watch's list
      // Had the destroyed slot stayed listed, this send would reach freed memory.
      tx.send_replace(1);
      EXPECT_FALSE(sel.woken());
    }
    auto sel = std::make_unique<Select>();
    Select::Slot slot(*sel);
    rx.listen(slot);
    // The reverse order of destruction: the slot outlives its select and must not keep pointing to
    // it.
    sel.reset();  // takes the slot out of the watch and forgets it
    EXPECT_FALSE(slot.armed());
    tx.send_replace(2);
    rx.listen(slot);  // an orphan slot can still stand in a list; a wake reaches nobody
    tx.send_replace(3);
    // Even without a select, the wake takes the slot out of the list.
    EXPECT_FALSE(slot.armed());
    // Nothing here is awaited, so this statement is what makes the lambda a coroutine.
    co_return;
  });
}

}  // namespace
