#pragma once
// The port's transactions: the queue of submitted requests (at most QUEUE_MAX) and the one
// running. It decides which queued request starts, refuses those that no longer may, and
// answers requests it drops; the actor does the writing and the journal.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/actor/clock.h"
#include "daemon/actor/device_link.h"
#include "daemon/actor/messages.h"
#include "daemon/actor/txn_rules.h"
#include "daemon/capture/capture.h"
#include "config/port_settings.h"

namespace zarv_daemon::actor {

inline constexpr size_t HELD_MAX = 4096;
inline constexpr std::chrono::milliseconds ECHO_WAIT{50};
inline constexpr std::chrono::milliseconds CHUNK_GAP{2};
inline constexpr size_t CHUNK_BYTES = 64;
// Echoes missed in a row after which a line goes on with chunk pacing: a board that does not
// echo would otherwise hold the port for ECHO_WAIT a byte.
inline constexpr unsigned ECHO_MISSES = 3;
// How often a write whose bytes the kernel still holds looks again whether they went out.
inline constexpr std::chrono::milliseconds DRAIN_LOOK{10};

using Pacing = config::Pacing;

// The running transaction.
struct Active {
  std::optional<TxnReply::Sender> reply;
  std::optional<capture::Capture> capture;
  std::string principal;
  std::string decision;
  std::string pending;  // bytes still to write, front first
  std::string line;     // the whole write, as it was to reach the board
  uint64_t length = 0;  // bytes of the whole write: the payload and its line ending
  uint64_t handed = 0;  // bytes handed to the transmit buffer
  // What became of them there: once the device has taken one, the rest follow.
  std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
  std::deque<sequence::Step> steps;
  std::string held;  // a person's bytes typed while this was still writing
  TxnKind kind;
  Instant started{};
  Instant next_write{};
  Instant deadline{};
  unsigned char echo_byte = 0;
  std::optional<Instant> echo_deadline;
  unsigned missed_echoes = 0;  // in a row
  // All of it is handed over; the end waits until the device has taken it.
  bool draining = false;
  std::shared_ptr<WriteProgress> progress;  // the waiter's view, when it has one
  uint64_t cursor_start = 0;
  uint64_t max_bytes = 0;
  bool agent = false;
  Pacing pacing = Pacing::Chunk;

  // Still writing: bytes or line-control steps are left.
  bool writing() const { return !pending.empty() || !steps.empty(); }
  // Bytes are left to pace out of a write that the device has begun to take.
  bool mid_line() const { return !pending.empty() && delivery->taken > 0; }
  // The device has begun to take the write and not yet taken all of it.
  bool partly_taken() const { return delivery->taken > 0 && delivery->taken < length; }
};

struct Queued {
  Instant enqueued;
  std::unique_ptr<TxnRequest> request;
};

// What the queue head is judged against when it may start.
struct HeadFacts {
  uint64_t generation = 0;  // the console's, for agents' requests
  bool open = false;        // the device is open
  uint64_t unfinished_line = 0;
  std::optional<Instant> last_activity;  // a person's last keystroke
};

class TxnQueue {
 public:
  explicit TxnQueue(std::string port) : port_(std::move(port)) {}

  Active* active() { return active_ ? &*active_ : nullptr; }
  const Active* active() const { return active_ ? &*active_ : nullptr; }
  size_t queued() const { return queue_.size(); }
  // A transaction runs or waits.
  bool busy() const { return active_ || !queue_.empty(); }

  void enqueue(Instant now, std::unique_ptr<TxnRequest> request);
  // The next head starts without waiting for the person (or no longer, after `false`).
  void set_start_now(bool now) { start_now_ = now; }
  // A person asked for the next head to start now.
  void on(const ActorMsg::StartNow&) { start_now_ = true; }

  // The queued request to start now, when nothing runs: those that may no longer start (the
  // requester left, the console or the agent's permissions changed, the device is gone, the
  // person kept typing) are answered and dropped on the way. `revoked(principal)` tells a
  // revoked agent.
  template <class Revoked>
  std::optional<Queued> next(Instant now, const HeadFacts& f, Context context, Revoked revoked);

  // Starts `a`: it runs until end().
  void begin(Active a) {
    start_now_ = false;
    active_ = std::move(a);
  }
  // Ends the running transaction; nullopt when none runs.
  std::optional<Active> end();

  // Answers and drops the queued requests `drop(request)` selects, keeping the others in
  // order.
  template <class Drop>
  void refuse_queued(Drop drop, TxnStatus status, std::string_view reason, Context context);

  // The refusal of a request of this port.
  TxnResult refusal(TxnStatus status, std::string_view reason, Context context) const {
    return TxnResult::make(port_, status, context).with_reason(reason);
  }
  void answer(TxnRequest& r, TxnStatus status, std::string_view reason, Context context) const {
    r.reply.send(refusal(status, reason, context));
  }

  // The instant the running transaction or the queue head next needs a step.
  std::optional<Instant> next_wake(Instant now, uint64_t unfinished_line, std::optional<Instant> last_activity) const;

 private:
  std::string port_;
  std::deque<Queued> queue_;
  std::optional<Active> active_;
  bool start_now_ = false;
};

template <class Revoked>
std::optional<Queued> TxnQueue::next(Instant t, const HeadFacts& f, Context context, Revoked revoked) {
  while (!queue_.empty() && !active_) {
    TxnRequest& head = *queue_.front().request;
    bool stale = head.reply.is_closed() ||
                 (head.agent && (!head.generation || *head.generation != f.generation || revoked(head.principal)));
    if (stale) {
      answer(head, TxnStatus::Denied, "request ended or console state or permissions changed; submit a new request",
             context);
      queue_.pop_front();
      continue;
    }
    if (!f.open) {
      answer(head, TxnStatus::PortLost, "the device went away", context);
      queue_.pop_front();
      continue;
    }
    switch (head_verdict(head.start_now, start_now_, f.unfinished_line, f.last_activity, queue_.front().enqueued,
                         t)) {
      case HeadVerdict::Start: {
        Queued q = std::move(queue_.front());
        queue_.pop_front();
        return q;
      }
      case HeadVerdict::Wait:
        return std::nullopt;
      case HeadVerdict::RefuseUnfinished:
        answer(head, TxnStatus::BusyHuman, UNFINISHED_LINE_TEXT, context);
        queue_.pop_front();
        continue;
      case HeadVerdict::RefuseTyping:
        answer(head, TxnStatus::BusyHuman, "the human kept typing; try again shortly", context);
        queue_.pop_front();
        continue;
    }
  }
  return std::nullopt;
}

template <class Drop>
void TxnQueue::refuse_queued(Drop drop, TxnStatus status, std::string_view reason, Context context) {
  std::deque<Queued> keep;
  for (auto& q : queue_) {
    if (drop(*q.request))
      answer(*q.request, status, reason, context);
    else
      keep.push_back(std::move(q));
  }
  queue_ = std::move(keep);
}

}  // namespace zarv_daemon::actor
