#pragma once
// Ports a person's session has had lent out so that another program can open the device
// itself (a flashing tool, say). A loan belongs to the session that asked for it and goes
// back to the port when the session ends, whatever the reason.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/actor/clock.h"
#include "daemon/core/port_lookup.h"
#include "proto/reply.h"

namespace zarv_daemon::session {

// How long a yield waits for the port to close its device.
inline constexpr std::chrono::milliseconds YIELD_WAIT{8000};

// Loans, in the order they were made. Dropping it hands each back to its port (ReturnLoan),
// in that order; a port whose actor has ended is skipped.
class Lent {
 public:
  Lent() = default;
  Lent(daemon::PortHandle port, uint64_t id);
  Lent(Lent&& other) noexcept;
  Lent& operator=(Lent&& other) noexcept;
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  ~Lent();

  // Takes over `other`'s loans, after its own.
  void append(Lent&& other);
  size_t size() const { return loans_.size(); }

 private:
  void give_back();
  std::vector<std::pair<daemon::PortHandle, uint64_t>> loans_;
};

// Asks the port's actor to lend out its device to `borrower`, waiting at most `wait` on
// `clock`. On success the loan, under the id the actor gave it, joins `held`; on any failure the reply
// says why, and a loan the actor granted after all goes back to the port at once (an answer
// that came as the time ran out is handed back; a later one finds nobody waiting for it,
// which the actor takes as the loan's return).
boost::asio::awaitable<zarv_proto::Reply> lend(daemon::PortHandle port, std::string borrower, Lent& held,
                                               actor::Clock& clock, std::chrono::milliseconds wait = YIELD_WAIT);

// The `yield` request: the lookup, then the loan to "zarv yield (PORT)" with the name as the
// request gave it.
boost::asio::awaitable<zarv_proto::Reply> yield(daemon::PortLookup& ports, std::string port, Lent& held,
                                                actor::Clock& clock);

}  // namespace zarv_daemon::session
