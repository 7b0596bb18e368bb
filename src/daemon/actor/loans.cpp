/*
 * Keeps at most one loan: lend() gives out its id, is() checks later messages against it, and
 * end() hands the record back.
 */
#include "daemon/actor/loans.h"

namespace zarv_daemon::actor {

std::optional<std::string_view> Loans::borrower() const {
  if (!loan_) return std::nullopt;
  return std::string_view(loan_->borrower);
}

// The kind must match as well as the id, so ReturnLoan cannot end a loan through channels.
bool Loans::is(uint64_t id, bool channel) const { return loan_ && loan_->id == id && loan_->channel.has_value() == channel; }

uint64_t Loans::lend(std::string borrower, std::optional<LoanChannel::Sender> channel) {
  uint64_t id = next_id_++;
  loan_.emplace(Loan{std::move(borrower), std::move(channel), id});
  return id;
}

bool Loans::take(ActorMsg::LoanWrite& m) {
  if (m.done.is_closed() || !is(m.id, true)) {
    m.done.send(std::monostate{});
    return false;
  }
  // The acknowledgement waits until every byte is queued: that is the borrower's backpressure.
  backlog_.push_back(LoanBacklog{std::move(m.bytes), std::move(m.done)});
  return true;
}

std::optional<Loans::Ended> Loans::end() {
  if (!loan_) return std::nullopt;
  Loan loan = std::move(*loan_);
  // Cleared before returning, so active() is already false while the caller still holds the
  // channel.
  loan_.reset();
  return Ended{std::move(loan.borrower), std::move(loan.channel)};
}

}  // namespace zarv_daemon::actor
