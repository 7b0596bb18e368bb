#pragma once
// The port's loan: to whom it is lent, whether through channels (the open port's output goes
// to the borrower) or as the device itself, and the borrower's bytes waiting for room in the
// transmit buffer.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/actor/messages.h"

namespace zarv_daemon::actor {

// Borrower bytes waiting for room in the transmit buffer: acknowledged once all are queued,
// so a borrower that writes faster than the device drains is slowed, not cut off.
struct LoanBacklog {
  std::string bytes;
  Ack::Sender done;
};

class Loans {
 public:
  bool active() const { return loan_.has_value(); }
  // The open port is lent through channels.
  bool through_channel() const { return loan_ && loan_->channel; }
  // The borrower's name; nullopt when not lent.
  std::optional<std::string_view> borrower() const;
  // The current loan is `id`, of the device itself (`channel` false) or through channels.
  bool is(uint64_t id, bool channel) const;
  // The borrower's output channel; only while lent through channels.
  LoanChannel::Sender& channel() { return *loan_->channel; }

  // Starts a loan (none may be running) and returns its id: `channel` empty lends the device
  // itself.
  uint64_t lend(std::string borrower, std::optional<LoanChannel::Sender> channel);

  // The loan that ended: who had it, and its channel (dropped last, once the port is back).
  struct Ended {
    std::string borrower;
    std::optional<LoanChannel::Sender> channel;
  };
  // Ends the loan; nullopt when none was running.
  std::optional<Ended> end();

  // Whether the message ends the current loan: the end of a loan through channels, or the
  // return of the device itself, under the current loan's id (a late one of an earlier loan
  // changes nothing).
  bool ends(const ActorMsg::EndLoan& m) const { return is(m.id, true); }
  bool ends(const ActorMsg::ReturnLoan& m) const { return is(m.id, false); }

  // Queues a write of the current channel loan's borrower until the transmit buffer takes it
  // (true: feed() goes on); any other is acknowledged at once with nothing written.
  bool take(ActorMsg::LoanWrite& m);
  // Drops the waiting writes: their borrower learns from the dropped acknowledgements.
  void drop_backlog() { backlog_.clear(); }

  // Moves waiting bytes into the transmit buffer while `room()` allows, each part through
  // `write(part)` (false: the device is gone or failed), acknowledging each write once all of
  // it is queued. False when a write failed: the waiting writes are dropped and the loan must
  // end.
  template <class Room, class Write>
  bool feed(Room room, Write write);

 private:
  struct Loan {
    std::string borrower;
    std::optional<LoanChannel::Sender> channel;
    uint64_t id = 0;
  };
  std::optional<Loan> loan_;
  // Ids only grow. Every message naming a loan goes to the actor that gave out its id, so a
  // late end or write of an earlier loan never reaches a later one.
  uint64_t next_id_ = 1;
  std::deque<LoanBacklog> backlog_;
};

template <class Room, class Write>
bool Loans::feed(Room room, Write write) {
  while (!backlog_.empty()) {
    size_t free = room();
    LoanBacklog& front = backlog_.front();
    if (free == 0 && !front.bytes.empty()) return true;  // the next Writable goes on
    size_t take = std::min(free, front.bytes.size());
    std::string part = front.bytes.substr(0, take);
    front.bytes.erase(0, take);
    if (!write(std::string_view(part))) {
      backlog_.clear();
      return false;
    }
    if (backlog_.empty()) return true;  // cleared while writing
    if (!backlog_.front().bytes.empty()) return true;
    Ack::Sender done = std::move(backlog_.front().done);
    backlog_.pop_front();
    done.send(std::monostate{});
  }
  return true;
}

}  // namespace zarv_daemon::actor
