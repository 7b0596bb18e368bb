// Items per second through Mailbox and Broadcast on one io thread: one producer task sends
// 1,000,000 items in batches (well inside the broadcast ring, so nothing lags), the receiving
// tasks take them one co_await at a time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/broadcast.h"
#include "rt/mailbox.h"
#include "rt/notify.h"

namespace {
namespace asio = boost::asio;
using zarv_rt::Broadcast;
using zarv_rt::Mailbox;
using zarv_rt::Notify;

constexpr std::int64_t kItems = 1'000'000;
// Must stay below the ring of 256 that BM_Broadcast makes: the producer pauses after 200 items, so
// even a receiver that has not run yet finds the oldest of them still in the ring.
constexpr std::int64_t kBatch = 200;

// The producer sends a batch, then waits until every receiver has taken it.
struct Pacing {
  Notify batch_taken;
  int receivers = 0;
  int done_this_batch = 0;
  void taken() {
    // With 4 receivers the first three calls only count and the fourth wakes the producer. The
    // count goes back to zero before the wake-up, so the next batch starts clean. Plain ints are
    // enough, as the tasks all run on the one thread inside io.run().
    if (++done_this_batch == receivers) {
      done_this_batch = 0;
      batch_taken.notify_one();
    }
  }
};

void BM_Mailbox(benchmark::State& state) {
  const bool drain = state.range(0) != 0;
  for (auto _ : state) {
    asio::io_context io;
    auto [tx, rx] = Mailbox<std::int64_t>::make();
    Pacing pace;
    pace.receivers = 1;
    std::int64_t sum = 0;
    // The lambda captures nothing on purpose: the closure is a temporary that dies with this
    // statement, while parameters live in the coroutine's frame. The sender is moved into that
    // frame, so it goes away once the last item is sent.
    asio::co_spawn(io, [](Mailbox<std::int64_t>::Sender tx, Pacing& pace) -> asio::awaitable<void> {
      for (std::int64_t i = 0; i < kItems; ++i) {
        tx.send(i);
        if ((i + 1) % kBatch == 0) co_await pace.batch_taken.notified();
      }
    }(std::move(tx), pace), asio::detached);
    asio::co_spawn(io, [](Mailbox<std::int64_t>::Receiver& rx, Pacing& pace, std::int64_t& sum,
                          bool drain) -> asio::awaitable<void> {
      std::int64_t n = 0;
      auto count = [&](std::int64_t v) {
        sum += v;
        if (++n % kBatch == 0) pace.taken();
      };
      // An empty result ends the task. With drain set, each suspended recv is followed by try_recv
      // calls that take what is already queued without suspending.
      while (auto v = co_await rx.recv()) {
        count(*v);
        if (drain)
          while (auto more = rx.try_recv()) count(*more);
      }
    }(rx, pace, sum, drain), asio::detached);
    io.run();
    benchmark::DoNotOptimize(sum);
    // The numbers 0 to 999,999 add up to 499,999,500,000, so a missing item other than 0 shows in
    // the sum.
    if (sum != kItems * (kItems - 1) / 2) state.SkipWithError("items lost");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Mailbox)->ArgName("try_recv_drain")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Broadcast(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io;
    auto [tx, first] = Broadcast<std::int64_t>::make(256);
    std::vector<Broadcast<std::int64_t>::Receiver> rxs;
    rxs.push_back(std::move(first));
    // Every receiver subscribes before the producer is spawned, so each can see the stream from
    // item 0.
    for (int r = 1; r < receivers; ++r) rxs.push_back(tx.subscribe());
    Pacing pace;
    pace.receivers = receivers;
    std::int64_t sum = 0;
    bool lagged = false;
    asio::co_spawn(io, [](Broadcast<std::int64_t>::Sender tx, Pacing& pace) -> asio::awaitable<void> {
      for (std::int64_t i = 0; i < kItems; ++i) {
        tx.send(i);
        if ((i + 1) % kBatch == 0) co_await pace.batch_taken.notified();
      }
    }(std::move(tx), pace), asio::detached);
    // The tasks hold references into rxs, so the vector must not grow from here until io.run()
    // returns.
    for (auto& rx : rxs)
      asio::co_spawn(io, [](Broadcast<std::int64_t>::Receiver& rx, Pacing& pace, std::int64_t& sum,
                            bool& lagged) -> asio::awaitable<void> {
        std::int64_t n = 0;
        for (;;) {
          auto item = co_await rx.recv();
          if (auto* v = std::get_if<std::int64_t>(&item)) {
            sum += *v;
            if (++n % kBatch == 0) pace.taken();
          } else if (std::holds_alternative<zarv_rt::Lagged>(item)) {
            lagged = true;
          } else {
            break;
          }
        }
      }(rx, pace, sum, lagged), asio::detached);
    io.run();
    benchmark::DoNotOptimize(sum);
    // Each receiver adds up the whole stream: 4 receivers must reach 1,999,998,000,000.
    if (lagged || sum != receivers * (kItems * (kItems - 1) / 2)) state.SkipWithError("items lost");
  }
  // Counts items sent, not deliveries: 4 receivers still make 1,000,000 per iteration.
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Broadcast)->ArgName("receivers")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
