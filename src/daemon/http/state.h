#pragma once
// What every handler of the HTTP service shares: the daemon, the identification inputs, the
// cached MCP services and the stop signal.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/daemon.h"
#include "daemon/http/identify.h"
#include "daemon/http/pace.h"
#include "daemon/http/room.h"
#include "rt/clock.h"
#include "rt/watch.h"

namespace zarv_daemon::http {

// The HTTP stop signal: fires when its sender (held by the service) is destroyed.
using StopSender = zarv_rt::Watch<std::monostate>::Sender;
using StopReceiver = zarv_rt::Watch<std::monostate>::Receiver;

struct McpServices;
class ConsoleCounts;

// Numbers for the principals of MCP credentials. The daemon's HTTP listener keeps one source
// across restarts of the service, so a principal is never reused while the daemon runs.
class PrincipalNumbers {
 public:
  uint64_t next() { return next_++; }

 private:
  uint64_t next_ = 1;
};

struct AppState {
  std::shared_ptr<daemon::Daemon> daemon;
  Gate gate;
  std::shared_ptr<McpServices> mcp;
  StopReceiver stop;
  std::chrono::steady_clock::duration header_limit;
  std::shared_ptr<ConsoleCounts> consoles;  // open /ws sessions per sign-in
  std::shared_ptr<RequestPace> pace;        // requests started by anyone but owners
  std::shared_ptr<PrincipalNumbers> principals;
  std::chrono::steady_clock::duration request_limit;  // each step after the header
  std::shared_ptr<Room> room;                         // places past the header
  // Owners' requests are paced apart: a crowd's queue never stands before them.
  std::shared_ptr<RequestPace> owner_pace;
  std::shared_ptr<zarv_rt::Clock> clock = zarv_rt::steady_clock();  // the daemon's: pacing, revocation checks
};

// How often an open session or call looks again whether its sign-in still holds.
inline constexpr std::chrono::seconds REVOCATION_CHECK{1};

// Waits on the service's clock for the turn of a request of `who` (none: no sign-in): Now while
// the burst has room, Later once it has waited for it; Busy at once when it is further away than
// the request limit (the request is refused rather than held); Gone when the wait was cancelled
// (its connection is closing).
enum class Turn { Now, Later, Busy, Gone };
boost::asio::awaitable<Turn> wait_turn(const AppState& st, const std::optional<Who>& who);

// Completes once `who` is no longer authorized (checked at once and then every
// REVOCATION_CHECK on `clock`) or the HTTP service stops.
boost::asio::awaitable<void> revoked(const Gate& gate, const Who& who, StopReceiver stop, zarv_rt::Clock& clock);

}  // namespace zarv_daemon::http
