#pragma once
// Revoking an agent: its open tickets are cancelled, its standing grants go, it is refused from
// now on, and its queued and running work at every port ends. A remote agent (one that came
// over an ssh bridge, "…@ssh") is revoked as soon as its link drops, even while its session is
// still busy inside a long request, and again when the session ends: nothing it started may
// linger after the bridge is gone.
#include <string>

#include "daemon/core/daemon.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace zarv_daemon::session {

// The registry first (so the agent's next request ends its session), then Revoke to every
// port's actor in the daemon's handle order; an actor that has ended is skipped.
void revoke_agent(approvals::Approvals& approvals, const daemon::PortLookup& ports, const std::string& principal);

// Held by a remote agent's session from the handshake to its end; dropping it revokes.
class RemoteAgentSession {
 public:
  RemoteAgentSession(std::string principal, daemon::Daemon::Shared daemon)
      : principal_(std::move(principal)), daemon_(std::move(daemon)) {}
  RemoteAgentSession(const RemoteAgentSession&) = delete;
  RemoteAgentSession& operator=(const RemoteAgentSession&) = delete;
  ~RemoteAgentSession() { revoke_agent(*daemon_->approvals(), *daemon_, principal_); }

 private:
  std::string principal_;
  daemon::Daemon::Shared daemon_;
};

// Revokes the agent once `gone` reads true (at once if it already does) or its writer is gone.
// The session keeps the handle, so the watcher ends with it.
zarv_rt::TaskHandle watch_remote_agent(daemon::Daemon::Shared daemon, std::string principal,
                                       zarv_rt::Watch<bool>::Receiver gone);

}  // namespace zarv_daemon::session
