/*
 * Connects to the daemon once, asks for its ports and turns whatever happens into one of the three
 * DaemonView cases.
 */
#include "zarv/ls/view.h"

#include <unistd.h>

#include "zarv/client/conn.h"

namespace zarv::ls {

boost::asio::awaitable<DaemonView> daemon_view(zarv_proto::Paths paths) {
  const bool root = ::geteuid() == 0;
  std::string label = "ls";
  client::Limits limits;
  client::Attempt attempt = co_await client::try_connect(paths, label, limits);
  if (!attempt) {
    if (root) co_return NotRunning{true};
    co_return Unavailable{std::move(attempt.error())};
  }
  // The outer layer, handled above, is a failed attempt; an empty inner one means no daemon was
  // there, so nothing was skipped.
  if (!*attempt) co_return NotRunning{};
  client::Conn conn = std::move(**attempt);
  zarv_proto::Request req{zarv_proto::Request::Ports{}};
  auto reply = co_await conn.request(req);
  if (!reply) co_return Unavailable{std::move(reply.error())};
  if (auto* p = std::get_if<zarv_proto::Reply::Ports>(&reply->value)) co_return Running{std::move(p->ports), conn.pid};
  co_return NotRunning{root};
}

}  // namespace zarv::ls
