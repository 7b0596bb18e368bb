#pragma once
// The [remote] table of the configuration as the remote-access settings request edits it.
#include <expected>
#include <string>
#include <string_view>

#include "proto/remote.h"

namespace zarv_daemon::remote {

// The configuration text with [remote] set to `fields`, keeping the file's layout and
// comments: each key set or removed on its own (a key whose value does not change keeps its
// line byte for byte); nothing to store removes the table. Checks the current text, the web
// port, the tailnet logins, the RFC 2217 entries and the bind address first, in that order;
// the first failure is the error.
std::expected<std::string, std::string> set_remote_text(std::string_view text,
                                                        const zarv_proto::remote::RemoteFields& fields);

}  // namespace zarv_daemon::remote
