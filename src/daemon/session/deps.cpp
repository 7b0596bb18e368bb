/*
 * Fills each handler area's dependency struct from the one daemon object, which itself stands in
 * for several of the interfaces the handlers ask for.
 */
#include "daemon/session/deps.h"

#include "daemon/reads/limits.h"

namespace zarv_daemon::session {

agent::ReadDeps read_deps(daemon::Daemon& d) {
  agent::ReadDeps deps{d, d.pool()};
  deps.wait_spacing = agent::WAIT_PASS_SPACING;
  return deps;
}

txn::WriteDeps write_deps(daemon::Daemon& d) {
  // The daemon is passed twice because it fills two separate fields of the struct.
  return {d, d, d.approvals(), d.desktop(), d.watchers(), [&d] { return d.config(); }, [&d] { return d.frozen(); },
          d.clock()};
}

skill_requests::SkillDeps skill_deps(const daemon::Daemon::Shared& d) {
  daemon::Daemon& daemon = *d;
  // This pointer shares ownership of the whole daemon while pointing at its skills member. The
  // callbacks below capture a plain reference and keep nothing alive themselves.
  return {std::shared_ptr<skills::Skills>(d, &daemon.skills()),
          daemon,
          daemon.pool(),
          daemon.events(),
          [&daemon] { return daemon.config(); },
          [&daemon] { return daemon.frozen(); }};
}

remote::RemoteDeps remote_deps(daemon::Daemon& d) {
  return {d.paths(),
          d.user_home(),
          d.pool(),
          d.executor(),
          [&d] { return d.config(); },
          [&d] { return d.listening(); },
          [&d] { return d.start_listeners(); }};
}

PortControl port_control(daemon::Daemon& d) {
  return {d, d, [&d](bool on) { d.set_frozen(on); }};
}

}  // namespace zarv_daemon::session
