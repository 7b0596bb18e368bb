#pragma once
// AsyncMutex: a lock that may be held across co_await, granted in FIFO order.
//
//   zarv_rt::AsyncMutex reload_lock;
//   auto guard = co_await reload_lock.lock();   // unlocked when `guard` goes
//
// All use is on the one io thread. The mutex must outlive its guards.
//
// Cancellation: a lock() that is cancelled throws system_error(operation_aborted) and holds
// nothing; a lock handed to it in the same moment passes on to the next waiter.
#include <optional>

#include "rt/semaphore.h"

namespace zarv_rt {

class AsyncMutex {
 public:
  // Move-only; unlocks when dropped.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    void unlock() { permit_.reset(); }
    bool owns_lock() const { return permit_.units() == 1; }

   private:
    friend class AsyncMutex;
    explicit Guard(Semaphore::Permit p) : permit_(std::move(p)) {}
    Semaphore::Permit permit_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock behind every earlier waiter.
  asio::awaitable<Guard> lock();
  // The lock now, when it is free and nobody waits for it.
  std::optional<Guard> try_lock();
  bool is_locked() const { return sem_.available() == 0; }

 private:
  Semaphore sem_{1};
};

}  // namespace zarv_rt
