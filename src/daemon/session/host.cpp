/*
 * Answers questions about ports from the live daemon: a known port's name, mode, context and
 * attach count at the moment of asking, and the holders of given paths, found by a scan on the
 * daemon's pool while the calling coroutine is suspended.
 */
#include "daemon/session/host.h"

#include "rt/blocking.h"

namespace zarv_daemon::session {

std::expected<setup::PortLook, std::string> DaemonHost::existing(std::string_view name) const {
  auto r = d_->resolve(name, false);
  if (!r) return std::unexpected(std::move(r.error()));
  const daemon::PortHandle* h = &r->handle;
  const auto& s = h->status.borrow();
  return setup::PortLook{h->name, s.mode, s.context, h->attach_count->load()};
}

boost::asio::awaitable<std::vector<zarv_serial::holders::Holder>> DaemonHost::holders(std::vector<std::string> paths) {
  // Named, not a temporary inside co_await (g++ 12 destroys those twice).
  auto work = [paths = std::move(paths)] { return zarv_serial::holders::scan_nodes(paths); };
  auto scan = co_await zarv_rt::run_blocking(d_->pool(), std::move(work));
  co_return std::move(scan.holders);
}

}  // namespace zarv_daemon::session
