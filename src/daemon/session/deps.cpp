#include "daemon/session/deps.h"

namespace zarv_daemon::session {

agent::ReadDeps read_deps(daemon::Daemon& d) { return {d, d.pool()}; }

txn::WriteDeps write_deps(daemon::Daemon& d) {
  return {d, d, d.approvals(), d.desktop(), d.watchers(), [&d] { return d.config(); }, [&d] { return d.frozen(); }};
}

}  // namespace zarv_daemon::session
