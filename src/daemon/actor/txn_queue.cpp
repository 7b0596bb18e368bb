/*
 * Holds the waiting requests and the one running, and works out when the port next needs
 * attention. The wake times follow the tests in head_verdict, so a sleeping caller wakes when that
 * verdict can change.
 */
#include "daemon/actor/txn_queue.h"

namespace zarv_daemon::actor {

void TxnQueue::enqueue(Instant now, std::unique_ptr<TxnRequest> request) {
  queue_.push_back(Queued{now, std::move(request)});
}

std::optional<Active> TxnQueue::end() {
  if (!active_) return std::nullopt;
  // Moving out leaves the optional engaged, so without the reset busy() would stay true and next()
  // would start nothing.
  Active a = std::move(*active_);
  active_.reset();
  return a;
}

std::optional<Instant> TxnQueue::next_wake(Instant t, uint64_t unfinished_line,
                                           std::optional<Instant> last_activity) const {
  std::optional<Instant> at;
  auto take = [&](Instant i) {
    if (!at || i < *at) at = i;
  };
  if (active_) {
    if (active_->writing()) take(active_->echo_deadline ? *active_->echo_deadline : active_->next_write);
    if (active_->draining) take(active_->next_write);
    if (active_->capture)
      if (auto c = active_->capture->next_check()) take(*c);
    // The limit waits for the end of a line the device has begun to take.
    if (!active_->mid_line()) take(active_->deadline);
  } else if (!queue_.empty()) {
    const Queued& head = queue_.front();
    if (head.request->start_now || start_now_) {
      take(t);
    } else {
      take(head.enqueued + QUEUE_WAIT);
      // An unfinished line leaves only the 30 s expiry to wake for; otherwise a last key at 10.0 s
      // gives 11.5 s.
      if (unfinished_line == 0) take(last_activity ? *last_activity + QUIET : t);
    }
  }
  return at;
}

}  // namespace zarv_daemon::actor
