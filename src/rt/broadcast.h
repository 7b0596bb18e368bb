#pragma once
// Broadcast<T>: many senders, many receivers, a bounded ring of the latest items (the
// daemon's event broadcast uses 256). Every receiver gets every item sent after it
// subscribed; one that falls more than the capacity behind gets Lagged{missed} once and then
// continues from the oldest item still kept.
//
//   auto [tx, rx] = zarv_rt::Broadcast<Reply>::make(256);
//   tx.send(reply);                             // returns how many receivers exist
//   auto item = co_await rx.recv();             // std::variant<Reply, Lagged, Closed>
//   if (auto* r = std::get_if<Reply>(&item)) ...
//
// All use is on the one io thread; T is copied to each receiver. Closed comes when every
// sender is gone and the receiver has read everything.
//
// Cancellation: a recv() that is cancelled throws system_error(operation_aborted) and leaves
// the receiver's position unchanged.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "rt/select.h"
#include "rt/wait_list.h"

namespace zarv_rt {

// A receiver fell behind: `missed` items were overwritten before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone and nothing is left to read.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : ring(cap), capacity(cap) {}
    std::vector<std::optional<T>> ring;
    std::size_t capacity;
    std::uint64_t tail = 0;  // sequence number of the next item sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    detail::WaitList waits;
    std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }
  };

 public:
  using Item = std::variant<T, Lagged, Closed>;
  class Receiver;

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
      if (--st_->senders == 0) st_->waits.wake_all();
    }

    // Sends to every current receiver; returns their number (0: the item is dropped).
    std::size_t send(T item) {
      State& st = *st_;
      if (st.receivers == 0) return 0;
      st.ring[st.tail % st.capacity] = std::move(item);
      ++st.tail;
      st.waits.wake_all();
      return st.receivers;
    }
    // A receiver that gets items sent from now on.
    Receiver subscribe() const { return Receiver(st_, st_->tail); }
    std::size_t receiver_count() const { return st_->receivers; }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) { ++st_->senders; }
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    // A copy reads on from the same position.
    Receiver(const Receiver& o) : st_(o.st_), next_(o.next_) {
      if (st_) ++st_->receivers;
    }
    Receiver& operator=(const Receiver& o) {
      Receiver tmp(o);
      std::swap(st_, tmp.st_);
      std::swap(next_, tmp.next_);
      return *this;
    }
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      Receiver tmp(std::move(o));
      std::swap(st_, tmp.st_);
      std::swap(next_, tmp.next_);
      return *this;
    }
    ~Receiver() {
      if (st_) --st_->receivers;
    }

    // The next item, Lagged{n} after falling behind, or Closed; waits while nothing is new.
    asio::awaitable<Item> recv() {
      auto keep = st_;
      auto is_ready = [this] { return ready(); };
      auto take_one = [this] { return *take(); };
      auto ended = [&keep]() -> std::optional<Item> {
        if (keep->senders == 0) return Item(Closed{});
        return std::nullopt;
      };
      co_return co_await detail::receive(keep->waits, is_ready, take_one, ended);
    }
    // The next item or Lagged{n} without waiting; Closed when closed; nullopt when nothing
    // is new yet.
    std::optional<Item> try_recv() {
      if (ready()) return take();
      if (st_->senders == 0) return Item(Closed{});
      return std::nullopt;
    }
    // Waits until try_recv() has something (an item, a lag, the end); takes nothing, and a
    // cancelled wait returns quietly.
    asio::awaitable<void> wait_ready() {
      auto keep = st_;
      auto is_ready = [this, &keep] { return ready() || keep->senders == 0; };
      co_await detail::wait_ready(keep->waits, is_ready);
    }
    // Arms `slot` for the next item or the end (see Select).
    void listen(Select::Slot& slot) { slot.arm(st_->waits, false); }
    // Items kept in the ring that this receiver has not read yet.
    std::size_t pending() const { return static_cast<std::size_t>(st_->tail - std::max(next_, st_->oldest())); }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> st, std::uint64_t next) : st_(std::move(st)), next_(next) { ++st_->receivers; }
    bool ready() const { return next_ < st_->tail; }
    std::optional<Item> take() {
      State& st = *st_;
      std::uint64_t oldest = st.oldest();
      if (next_ < oldest) {
        Lagged lag{oldest - next_};
        next_ = oldest;
        return Item(lag);
      }
      assert(next_ < st.tail);
      const T& v = *st.ring[next_ % st.capacity];
      ++next_;
      return Item(std::in_place_index<0>, v);
    }
    std::shared_ptr<State> st_;
    std::uint64_t next_ = 0;
  };

  // `capacity` items are kept (at least 1).
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto st = std::make_shared<State>(capacity == 0 ? 1 : capacity);
    return {Sender(st), Receiver(st, 0)};
  }
};

}  // namespace zarv_rt
