#include "daemon/session/deps.h"

namespace zarv_daemon::session {

agent::ReadDeps read_deps(daemon::Daemon& d) { return {d, d.pool()}; }

}  // namespace zarv_daemon::session
