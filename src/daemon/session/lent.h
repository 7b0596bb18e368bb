#pragma once
// Ports a person's session has had lent out so that another program can open the device
// itself (a flashing tool, say). A loan belongs to the session that asked for it and goes
// back to the port when the session ends, whatever the reason.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/daemon/daemon.h"
#include "proto/reply.h"

namespace zarv_daemon::session {

// Loan ids, process-wide: two sessions never share one. The first is 1.
inline std::atomic<uint64_t> NEXT_LOAN{1};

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

// Asks the port's actor to lend out its device under loan `id` to `borrower`, waiting at most
// `wait`. On success the loan joins `held`; on any failure it is handed back at once (an actor
// that lent the device after all takes it back), and the reply says why.
boost::asio::awaitable<zarv_proto::Reply> lend(daemon::PortHandle port, uint64_t id, std::string borrower,
                                               Lent& held, std::chrono::milliseconds wait = YIELD_WAIT);

// The `yield` request: a loan id (also spent when the name is no port), the lookup, the loan
// to "zarv yield (PORT)" with the name as the request gave it.
boost::asio::awaitable<zarv_proto::Reply> yield(daemon::Daemon& daemon, std::string port, Lent& held);

}  // namespace zarv_daemon::session
