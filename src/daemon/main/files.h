#pragma once
// The daemon's two Unix sockets: 0600, a stale socket of our own replaced, one a live daemon
// serves or anything else refused.
#include <filesystem>

#include "base/error.h"

namespace zarv_daemon {

// Binds and listens on a Unix-domain stream socket at `path` (its directory made private
// first); an owned socket already there that nobody answers on is a stale one and is replaced;
// one that answers belongs to a live daemon (its lock file may have been removed) and is left
// to it: "the zarv daemon is already running" (AddrInUse); anything else is refused with
// "socket path is not an owned socket". Returns the listening descriptor (non-blocking,
// close-on-exec); the socket file is 0600.
zarv_base::Result<int> listen(const std::filesystem::path& path);

}  // namespace zarv_daemon
