/*
 * Gathers the devices and holders on the blocking pool, asks for the daemon's view, then writes
 * the listing in one go. A daemon that is not running is no error and leaves the ports empty,
 * while an unavailable one ends the command before anything is printed.
 */
#include "zarv/ls/ls.h"

#include <cstdio>

#include "rt/blocking.h"
#include "zarv/ls/listing.h"
#include "zarv/ls/scan.h"
#include "zarv/ls/view.h"

namespace zarv::ls {

boost::asio::awaitable<zarv_base::Result<uint8_t>> ls(zarv_proto::Paths paths, bool all, bool json,
                                                      boost::asio::thread_pool& blocking) {
  auto look = [] { return look_around(); };
  auto seen = co_await zarv_rt::run_blocking(blocking, look);
  if (!seen) co_return zarv_base::fail(std::move(seen.error()));
  DaemonView view = co_await daemon_view(paths);
  if (auto* u = std::get_if<Unavailable>(&view)) co_return zarv_base::fail(std::move(u->error));
  const auto* absent = std::get_if<NotRunning>(&view);
  const bool skipped = absent && absent->skipped;
  Found found{std::move(seen->nodes), std::move(seen->scan.holders), std::nullopt, std::nullopt};
  if (auto* r = std::get_if<Running>(&view)) {
    found.ports = std::move(r->ports);
    found.daemon_pid = r->pid;
  }
  std::string out = json ? listing_json(found, all) : listing_text(found, all, skipped);
  // Flushing here brings out write errors that buffering would otherwise hide until after the
  // status is returned.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    co_return zarv_base::fail(zarv_base::Error::from_errno(errno).add_context("writing the listing"));
  co_return uint8_t{0};
}

}  // namespace zarv::ls
