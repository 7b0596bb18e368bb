#pragma once
// The requests only agents send besides writes: asking for the floor and giving it back,
// asking a person to type a secret into a login prompt, and fetching the outcome of a write
// that waited for a person.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/approvals/approvals.h"
#include "daemon/writes/deps.h"
#include "proto/reply.h"
#include "proto/request.h"

namespace zarv_daemon::txn {

struct ControlWaits {
  std::chrono::milliseconds answer{60000};  // for the person's answer
  std::chrono::milliseconds actor{5000};    // for the actor's floor reply
};

boost::asio::awaitable<zarv_proto::Reply> agent_control(zarv_proto::Request request, WriteDeps deps,
                                                        std::string principal, ControlWaits waits = {});

// Cancels its ticket when dropped while armed: a floor or secret ticket never stays open
// after its requester stopped waiting.
class CancelTicket {
 public:
  CancelTicket(approvals::Approvals::Shared approvals, uint64_t ticket)
      : approvals_(std::move(approvals)), ticket_(ticket) {}
  CancelTicket(const CancelTicket&) = delete;
  CancelTicket& operator=(const CancelTicket&) = delete;
  ~CancelTicket() {
    if (armed_) approvals_->cancel(ticket_);
  }
  void disarm() { armed_ = false; }

 private:
  approvals::Approvals::Shared approvals_;
  uint64_t ticket_;
  bool armed_ = true;
};

// `seconds` of a floor request clamped to 30 … 3600, and the whole minutes shown for it.
struct FloorTime {
  uint32_t seconds = 0;
  uint32_t minutes = 0;
};
FloorTime floor_time(uint32_t seconds);

}  // namespace zarv_daemon::txn
