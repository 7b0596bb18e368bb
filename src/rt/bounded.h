#pragma once
// Bounded<T>: a channel holding at most `capacity` items (a session's frame queue holds 8),
// many senders, one receiver. Senders wait for room in FIFO order; try_send never waits.
// When every sender is gone, or the receiver closes it, the receiver still gets every item
// already queued before recv() reports the end.
//
//   auto [tx, rx] = zarv_rt::Bounded<Frame>::make(8);
//   bool ok = co_await tx.send(frame);              // false: receiver gone or closed
//   switch (tx.try_send(std::move(frame))) { ... }  // Sent, Full, Closed
//   std::optional<Frame> f = co_await rx.recv();    // nullopt: closed and drained
//
// All use is on the one io thread. Each end must outlive its own awaits in progress.
//
// Cancellation: a cancelled recv() throws system_error(operation_aborted) and takes no item.
// A cancelled send() throws the same and has queued nothing; the item it was given is
// dropped with its coroutine (use try_send to keep an item that does not fit).
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "rt/select.h"
#include "rt/semaphore.h"
#include "rt/wait_list.h"

namespace zarv_rt {

enum class TrySend { Sent, Full, Closed };

template <class T>
class Bounded {
  struct State {
    explicit State(std::size_t cap) : slots(cap) {}
    std::deque<T> queue;
    Semaphore slots;  // free places in the queue
    std::size_t senders = 0;
    bool open = true;  // the receiver still takes items
    detail::WaitList receiver_waits;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& o) : st_(o.st_) {
      if (st_) ++st_->senders;
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(st_, o.st_);
      return *this;
    }
    ~Sender() {
      if (!st_) return;
      if (--st_->senders == 0) st_->receiver_waits.wake_all();
    }

    // Waits for room, then queues the item: true. False when the receiver is gone or has
    // closed the channel (the item is dropped).
    asio::awaitable<bool> send(T item) {
      auto keep = st_;
      if (!keep || !keep->open) co_return false;
      auto slot = co_await keep->slots.acquire(1);
      if (!slot || !keep->open) co_return false;
      slot->forget();
      keep->queue.push_back(std::move(item));
      keep->receiver_waits.wake_one();
      co_return true;
    }
    // Queues the item when there is room now; `item` is moved from only when Sent.
    TrySend try_send(T&& item) {
      if (!st_ || !st_->open) return TrySend::Closed;
      auto slot = st_->slots.try_acquire(1);
      if (!slot) return TrySend::Full;
      slot->forget();
      st_->queue.push_back(std::move(item));
      st_->receiver_waits.wake_one();
      return TrySend::Sent;
    }
    bool is_closed() const { return !st_ || !st_->open; }

   private:
    friend class Bounded;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) { ++st_->senders; }
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    // Closes the channel and drops what is queued.
    ~Receiver() { drop(); }

    // The next item (waiting for one); nullopt once the channel is closed and drained.
    asio::awaitable<std::optional<T>> recv() {
      auto keep = st_;
      State& st = *keep;
      auto ready = [&st] { return !st.queue.empty(); };
      auto take = [this] { return pop(); };
      auto ended = [&st]() -> std::optional<std::optional<T>> {
        if (st.senders == 0 || !st.open) return std::optional<T>();
        return std::nullopt;
      };
      co_return co_await detail::receive(st.receiver_waits, ready, take, ended);
    }
    std::optional<T> try_recv() {
      if (!st_ || st_->queue.empty()) return std::nullopt;
      return pop();
    }
    // Closed (or every sender gone) and drained: recv() would return nullopt.
    bool ended() const { return !st_ || (st_->queue.empty() && (st_->senders == 0 || !st_->open)); }
    // Waits until recv() would not wait (an item is queued, or the channel ended); takes
    // nothing, and a cancelled wait returns quietly.
    asio::awaitable<void> wait_ready() {
      auto keep = st_;
      State& st = *keep;
      auto ready = [&st] { return !st.queue.empty() || st.senders == 0 || !st.open; };
      co_await detail::wait_ready(st.receiver_waits, ready);
    }
    // Refuses further sends (waiting senders get false); queued items can still be read.
    void close() {
      if (!st_ || !st_->open) return;
      st_->open = false;
      st_->slots.close();
    }
    std::size_t size() const { return st_ ? st_->queue.size() : 0; }
    // Arms `slot` for the next item or the end (see Select).
    void listen(Select::Slot& slot) {
      if (st_) slot.arm(st_->receiver_waits, false);
    }

   private:
    friend class Bounded;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::optional<T> pop() {
      std::optional<T> v(std::move(st_->queue.front()));
      st_->queue.pop_front();
      st_->slots.release(1);
      return v;
    }
    void drop() {
      if (!st_) return;
      close();
      st_->queue.clear();
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  // `capacity` at least 1.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto st = std::make_shared<State>(capacity == 0 ? 1 : capacity);
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace zarv_rt
