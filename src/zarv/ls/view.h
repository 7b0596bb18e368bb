#pragma once
// What the daemon says about its ports, asked once for `zarv ls` and `zarv unstick`.
#include <cstdint>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "proto/paths.h"
#include "proto/port.h"

namespace zarv::ls {

struct NotRunning {
  // Root met something on the socket it could not talk to (another user's daemon), as
  // opposed to nothing listening.
  bool skipped = false;
};
struct Unavailable {
  zarv_base::Error error;
};
struct Running {
  std::vector<zarv_proto::PortInfo> ports;  // in the daemon's order
  uint32_t pid = 0;                         // verified at the greeting
};
using DaemonView = std::variant<NotRunning, Unavailable, Running>;

// One attempt at the human socket (never starting a daemon) and one `ports` request. Nothing
// listening, a reply other than `ports`, and, for root, any failure read as "not running":
// root may reach other users' sockets, and the listing is still worth having.
boost::asio::awaitable<DaemonView> daemon_view(zarv_proto::Paths paths);

}  // namespace zarv::ls
