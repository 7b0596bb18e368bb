#include "daemon/session/revoke.h"

#include <boost/asio/awaitable.hpp>

namespace zarv_daemon::session {

namespace asio = boost::asio;

void revoke_agent(approvals::Approvals& approvals, const daemon::PortLookup& ports, const std::string& principal) {
  approvals.revoke_principal(principal);
  for (auto& port : ports.handles()) {
    actor::ActorMsg m = actor::ActorMsg::Revoke{principal};
    port.tx.send(std::move(m));  // an ended actor drops it
  }
}

namespace {

asio::awaitable<void> remote_watch(daemon::Daemon::Shared daemon, std::string principal,
                                   zarv_rt::Watch<bool>::Receiver gone) {
  // changed() is false once the reader's end of the watch is gone: that counts as gone too.
  while (!gone.borrow()) {
    bool more = co_await gone.changed();
    if (!more) break;
  }
  revoke_agent(*daemon->approvals(), *daemon, principal);
  co_return;
}

}  // namespace

zarv_rt::TaskHandle watch_remote_agent(daemon::Daemon::Shared daemon, std::string principal,
                                       zarv_rt::Watch<bool>::Receiver gone) {
  auto ex = daemon->executor();
  return zarv_rt::spawn(ex, remote_watch(std::move(daemon), std::move(principal), std::move(gone)),
                        "remote agent watch");
}

}  // namespace zarv_daemon::session
