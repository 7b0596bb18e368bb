#pragma once
// Mailbox<T>: an unbounded channel with many senders and one receiver (a port actor's
// message queue).
//
//   auto [tx, rx] = zarv_rt::Mailbox<Msg>::make();
//   tx.send(msg);                      // false: the receiver is gone (msg is dropped)
//   std::optional<Msg> m = co_await rx.recv();   // nullopt: every sender is gone and the
//                                                // queue is empty
//
// All use is on the one io thread. Senders are copyable (each copy counts as a sender);
// the receiver is move-only; the receiver must outlive a recv() in progress.
//
// Cancellation: recv() honours Asio per-operation cancellation (terminal, as the default
// filter of a coroutine passes). A recv() that is cancelled throws
// boost::system::system_error(operation_aborted) and takes no item: what was queued stays
// queued for the next recv(). That also holds when recv() is one side of
// `asio::experimental::awaitable_operators::operator||`: an item is only taken in the same
// step that completes recv(), so the other side cannot win afterwards.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "rt/wait_list.h"

namespace zarv_rt {

template <class T>
class Mailbox {
  struct State {
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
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
    ~Sender() { release(); }

    // Queues `item` for the receiver and wakes it. False when the receiver is gone (or the
    // sender was moved from); the item is then dropped.
    bool send(T item) {
      if (!st_ || !st_->receiver_alive) return false;
      st_->queue.push_back(std::move(item));
      st_->receiver_waits.wake_one();
      return true;
    }
    // True once the receiver is gone: sends would be dropped.
    bool is_closed() const { return !st_ || !st_->receiver_alive; }

   private:
    friend class Mailbox;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) { ++st_->senders; }
    void release() {
      if (!st_) return;
      if (--st_->senders == 0) st_->receiver_waits.wake_all();
      st_.reset();
    }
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
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Dropping the receiver closes the mailbox and drops what is queued.
    ~Receiver() { drop(); }

    // The next item, waiting for one if none is queued; nullopt when every sender is gone
    // and the queue is empty. Throws system_error(operation_aborted) when cancelled, taking
    // nothing.
    asio::awaitable<std::optional<T>> recv() {
      auto keep = st_;
      State& st = *keep;
      auto ready = [&st] { return !st.queue.empty(); };
      auto take = [&st] {
        std::optional<T> item(std::move(st.queue.front()));
        st.queue.pop_front();
        return item;
      };
      auto ended = [&st]() -> std::optional<std::optional<T>> {
        if (st.senders == 0 || !st.receiver_alive) return std::optional<T>();
        return std::nullopt;
      };
      co_return co_await detail::receive(st.receiver_waits, ready, take, ended);
    }

    // The next queued item without waiting.
    std::optional<T> try_recv() {
      if (!st_ || st_->queue.empty()) return std::nullopt;
      T item = std::move(st_->queue.front());
      st_->queue.pop_front();
      return item;
    }
    // Refuses further sends (they return false); what is queued can still be read, after
    // which recv() returns nullopt.
    void close() {
      if (!st_ || !st_->receiver_alive) return;
      st_->receiver_alive = false;
    }
    // True when every sender is gone (queued items may still remain).
    bool senders_gone() const { return !st_ || st_->senders == 0; }
    std::size_t size() const { return st_ ? st_->queue.size() : 0; }

   private:
    friend class Mailbox;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void drop() {
      if (!st_) return;
      st_->receiver_alive = false;
      st_->queue.clear();
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> make() {
    auto st = std::make_shared<State>();
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace zarv_rt
