#pragma once
// Oneshot<T>: one value from one sender to one receiver (a transaction result, a stop
// acknowledgement).
//
//   auto [tx, rx] = zarv_rt::Oneshot<Result>::make();
//   if (tx.is_closed()) ...            // the receiver is gone: nobody wants the value
//   tx.send(value);                    // false: receiver gone, or already sent
//   std::optional<Result> r = co_await rx.recv();   // nullopt: sender dropped unsent
//
// All use is on the one io thread; both ends are move-only and must outlive their own
// awaits in progress.
//
// Cancellation: recv() and closed() honour Asio per-operation cancellation; a cancelled
// recv() throws system_error(operation_aborted) and the value (if any) stays for the next
// recv().
#include <memory>
#include <optional>
#include <utility>

#include "rt/wait_list.h"

namespace zarv_rt {

template <class T>
class Oneshot {
  struct State {
    std::optional<T> value;
    bool sender_alive = true;
    bool sent = false;
    bool receiver_alive = true;
    bool taken = false;
    detail::WaitList receiver_waits;
    detail::WaitList sender_waits;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    // Dropped without sending: the receiver reads the channel as closed.
    ~Sender() { release(); }

    // Hands the value over. False when the receiver is gone or a value was already sent
    // (the value is then dropped).
    bool send(T value) {
      if (!st_ || st_->sent || !st_->receiver_alive) return false;
      st_->value.emplace(std::move(value));
      st_->sent = true;
      st_->receiver_waits.wake_all();
      return true;
    }
    // True once the receiver is gone.
    bool is_closed() const { return !st_ || !st_->receiver_alive; }
    // Waits until the receiver is gone.
    asio::awaitable<void> closed() {
      auto keep = st_;
      while (keep && keep->receiver_alive) co_await keep->sender_waits.wait();
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void release() {
      if (!st_) return;
      st_->sender_alive = false;
      st_->receiver_waits.wake_all();
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    // The value once sent; nullopt when the sender was dropped unsent (or the value was
    // already taken).
    asio::awaitable<std::optional<T>> recv() {
      auto keep = st_;
      if (!keep) co_return std::nullopt;
      State& st = *keep;
      auto ready = [&st] { return st.value.has_value(); };
      auto take = [&st] {
        std::optional<T> v = std::move(st.value);
        st.value.reset();
        st.taken = true;
        return v;
      };
      auto ended = [&st]() -> std::optional<std::optional<T>> {
        if (st.taken || (!st.sender_alive && !st.sent)) return std::optional<T>();
        return std::nullopt;
      };
      co_return co_await detail::receive(st.receiver_waits, ready, take, ended);
    }
    // The value if it has been sent and not yet taken.
    std::optional<T> try_recv() {
      if (!st_ || !st_->value) return std::nullopt;
      std::optional<T> v = std::move(st_->value);
      st_->value.reset();
      st_->taken = true;
      return v;
    }
    // True when no value can come any more (sender dropped unsent, or value taken).
    bool is_terminated() const {
      return !st_ || st_->taken || (!st_->sender_alive && !st_->sent);
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void release() {
      if (!st_) return;
      st_->receiver_alive = false;
      st_->value.reset();
      st_->sender_waits.wake_all();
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
