#pragma once
// Watch<T>: the latest value with a version, one sender and any number of receivers (a port
// actor's published status).
//
//   auto [tx, rx] = zarv_rt::Watch<Status>::make(initial);
//   tx.send_replace(s);                                    // always a new version
//   tx.send_if_modified([](Status& s) { ...; return changed; });  // new version if true
//   while (co_await rx.changed()) { const Status& s = rx.borrow_and_update(); ... }
//
// All use is on the one io thread. A reference from borrow() stays valid until the next send
// (do not hold it across co_await). A receiver has seen the version it was made at (or
// copied with); changed() waits for a later one. The channel is closed when the sender goes.
//
// Cancellation: a changed() that is cancelled throws system_error(operation_aborted) and
// marks nothing seen.
#include <cstdint>
#include <memory>
#include <utility>

#include "rt/select.h"
#include "rt/wait_list.h"

namespace zarv_rt {

template <class T>
class Watch {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    detail::WaitList waits;
  };

 public:
  class Receiver;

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
    // Closes the channel: waiting changed() calls return false.
    ~Sender() { release(); }

    // Stores a new value as a new version, wakes the receivers, returns the old value.
    T send_replace(T value) {
      std::swap(st_->value, value);
      bump();
      return value;
    }
    // Calls `modify(T&)`; when it returns true the change becomes a new version.
    template <class F>
    bool send_if_modified(F&& modify) {
      if (!modify(st_->value)) return false;
      bump();
      return true;
    }
    const T& borrow() const { return st_->value; }
    std::uint64_t version() const { return st_->version; }
    Receiver subscribe() const { return Receiver(st_); }
    std::size_t receiver_count() const { return st_->receivers; }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void bump() {
      ++st_->version;
      st_->waits.wake_all();
    }
    void release() {
      if (!st_) return;
      st_->sender_alive = false;
      st_->waits.wake_all();
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    Receiver(const Receiver& o) : st_(o.st_), seen_(o.seen_), forced_(o.forced_) {
      if (st_) ++st_->receivers;
    }
    Receiver& operator=(const Receiver& o) {
      Receiver tmp(o);
      swap(tmp);
      return *this;
    }
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_), forced_(o.forced_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      Receiver tmp(std::move(o));
      swap(tmp);
      return *this;
    }
    ~Receiver() {
      if (st_) --st_->receivers;
    }

    // The current value, without marking it seen.
    const T& borrow() const { return st_->value; }
    // The current value, marked seen.
    const T& borrow_and_update() {
      seen_ = st_->version;
      forced_ = false;
      return st_->value;
    }
    // True when a version later than the one seen exists (or mark_changed() was called).
    bool has_changed() const { return forced_ || seen_ != st_->version; }
    // Makes the next changed() return at once.
    void mark_changed() { forced_ = true; }
    void mark_unchanged() {
      seen_ = st_->version;
      forced_ = false;
    }
    bool sender_gone() const { return !st_->sender_alive; }

    // Waits for a version not yet seen and marks it seen: true. False when the sender is
    // gone and nothing unseen remains.
    asio::awaitable<bool> changed() {
      auto keep = st_;
      State& st = *keep;
      auto ready = [this] { return has_changed(); };
      auto take = [this] {
        mark_unchanged();
        return true;
      };
      auto ended = [&st]() -> std::optional<bool> {
        if (!st.sender_alive) return false;
        return std::nullopt;
      };
      co_return co_await detail::receive(st.waits, ready, take, ended);
    }

    // Waits until has_changed() or the sender is gone; marks nothing seen, and a cancelled
    // wait returns quietly.
    asio::awaitable<void> wait_ready() {
      auto keep = st_;
      State& st = *keep;
      auto ready = [this, &st] { return has_changed() || !st.sender_alive; };
      co_await detail::wait_ready(st.waits, ready);
    }

    // Arms `slot` for the next version or the sender's end (see Select); `first`: before
    // the other receivers.
    void listen(Select::Slot& slot, bool first = false) { slot.arm(st_->waits, first); }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)), seen_(st_->version) { ++st_->receivers; }
    void swap(Receiver& o) noexcept {
      std::swap(st_, o.st_);
      std::swap(seen_, o.seen_);
      std::swap(forced_, o.forced_);
    }
    std::shared_ptr<State> st_;
    std::uint64_t seen_ = 0;
    bool forced_ = false;
  };

  static std::pair<Sender, Receiver> make(T initial) {
    auto st = std::make_shared<State>(std::move(initial));
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace zarv_rt
