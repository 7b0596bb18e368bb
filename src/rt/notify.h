#pragma once
// Notify: a wake-up signal with at most one stored permit.
//
//   notify.notify_one();          // wakes the oldest waiter, or stores one permit
//   co_await notify.notified();   // returns at once when a permit is stored (consuming it)
//
// All use is on the one io thread. Destroying a Notify fails its waiters with
// operation_aborted.
//
// Cancellation: a notified() that is cancelled throws system_error(operation_aborted) and
// consumes nothing; a wake-up from notify_one() that reached it in the same moment passes
// on (to the next waiter, or back into the stored permit).
#include "rt/wait_list.h"

namespace zarv_rt {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the oldest waiter; with nobody waiting, stores a permit for the next notified().
  void notify_one();
  // Wakes every task waiting now; stores nothing.
  void notify_waiters();
  asio::awaitable<void> notified();
  bool has_permit() const { return permit_; }

 private:
  bool permit_ = false;
  detail::WaitList waits_;
};

}  // namespace zarv_rt
