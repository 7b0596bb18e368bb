#pragma once
// The dependencies of each area's request handlers, built from the daemon for one request.
// Each holds references into the daemon or accessors that read it at the moment of use, so
// the caller keeps the daemon alive while the handler runs.
#include "daemon/core/daemon.h"
#include "daemon/reads/reads.h"
#include "daemon/remote_access/overview.h"
#include "daemon/session/control.h"
#include "daemon/session/skills.h"
#include "daemon/writes/deps.h"

namespace zarv_daemon::session {

agent::ReadDeps read_deps(daemon::Daemon& d);
txn::WriteDeps write_deps(daemon::Daemon& d);
// The skills service is shared with the daemon's owner, so blocking work still running after
// the request was dropped keeps it alive.
skill_requests::SkillDeps skill_deps(const daemon::Daemon::Shared& d);
remote::RemoteDeps remote_deps(daemon::Daemon& d);
PortControl port_control(daemon::Daemon& d);

}  // namespace zarv_daemon::session
