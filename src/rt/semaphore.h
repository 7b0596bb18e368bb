#pragma once
// Semaphore: a count of units handed out FIFO (a waiter asking for many units is not
// overtaken by later ones asking for few). Units come back when their Permit is dropped.
//
//   zarv_rt::Semaphore sem(4);
//   auto permit = co_await sem.acquire(2);   // nullopt once the semaphore is closed
//   ...                                      // the two units return when `permit` goes
//
// All use is on the one io thread. The semaphore must outlive its permits and any acquire()
// in progress; destroying it fails waiting acquires with operation_aborted.
//
// Cancellation: an acquire() that is cancelled throws system_error(operation_aborted) and
// holds no units; units granted to it in the same moment are given back (to the next waiter).
#include <cstddef>
#include <optional>
#include <utility>

#include "rt/wait_list.h"

namespace zarv_rt {

class Semaphore {
 public:
  // Move-only; gives its units back when dropped unless forget() was called.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)), units_(std::exchange(o.units_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        sem_ = std::exchange(o.sem_, nullptr);
        units_ = std::exchange(o.units_, 0);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { reset(); }

    std::size_t units() const { return units_; }
    // Keeps the units out of the semaphore for good.
    void forget() {
      sem_ = nullptr;
      units_ = 0;
    }
    // Gives the units back now.
    void reset() {
      if (sem_) sem_->release(units_);
      sem_ = nullptr;
      units_ = 0;
    }

   private:
    friend class Semaphore;
    Permit(Semaphore* s, std::size_t n) : sem_(s), units_(n) {}
    Semaphore* sem_ = nullptr;
    std::size_t units_ = 0;
  };

  explicit Semaphore(std::size_t units);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore() = default;

  // Waits until `units` are free and no earlier waiter is still queued, then takes them.
  // nullopt when the semaphore is (or becomes) closed. Throws system_error(operation_aborted)
  // when cancelled, holding nothing.
  asio::awaitable<std::optional<Permit>> acquire(std::size_t units = 1);
  // Takes `units` now when free and nobody queues before us.
  std::optional<Permit> try_acquire(std::size_t units = 1);
  // Adds units (also how permits give theirs back) and grants queued waiters in order.
  void release(std::size_t units);
  // Fails every waiting and future acquire with nullopt; permits already out stay valid.
  void close();
  bool is_closed() const { return closed_; }
  std::size_t available() const { return available_; }

 private:
  void grant();
  static void on_cancel(void* self);

  std::size_t available_;
  bool closed_ = false;
  detail::WaitList waits_;
};

}  // namespace zarv_rt
