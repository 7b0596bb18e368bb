#pragma once
// `zarv remote …`: who may reach this machine's consoles from elsewhere (ssh key grants, HTTP
// tokens, the on/off switch) and which bench hosts this machine reaches over ssh. Each works
// on the local files directly; only the switch also asks a running daemon to reload.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "proto/paths.h"
#include "proto/remote.h"

namespace zarv::remote {

// What `zarv remote off` writes into the marker.
inline constexpr std::string_view CLI_MARKER_TEXT = "remote access disabled by `zarv remote off`\n";

// The home whose .ssh/authorized_keys holds the grants: HOME, else "/".
std::filesystem::path key_home();

// The overview into `out` at `now` (seconds since the epoch; none when the clock reads before
// it): the switch, bench hosts, key grants, tokens, listeners, and from the running daemon's
// overview (none: no daemon runs) whether Tailscale logins count. What was written before a
// failure stays in `out`.
zarv_base::Status list_into(std::string& out, const zarv_proto::Paths& paths, const std::filesystem::path& home,
                            std::optional<uint64_t> now, const std::optional<zarv_proto::remote::RemoteState>& daemon);
boost::asio::awaitable<zarv_base::Result<uint8_t>> list(zarv_proto::Paths paths);

// Adds a key grant after a person at the terminal said yes; 1 when they did not.
zarv_base::Result<uint8_t> grant(const std::string& name, const std::string& role, const std::string& pubkey,
                                 const std::optional<std::vector<std::string>>& ports);

// The expiry of `--expires` at `now`: an age such as 7d or 12h from now, in whole seconds.
zarv_base::Result<uint64_t> expiry_from(std::string_view text, uint64_t now);

// Creates a token: the secret alone on standard output, the explanation on standard error.
zarv_base::Result<uint8_t> token(const zarv_proto::Paths& paths, const std::string& name, const std::string& role,
                                 const std::optional<std::string>& expires,
                                 const std::optional<std::vector<std::string>>& ports);

// Removes the name's key grants and token and ends its running bridges.
zarv_base::Result<uint8_t> revoke(const zarv_proto::Paths& paths, const std::string& name);

// Remembers a bench host after asking it over ssh where its zarv is.
boost::asio::awaitable<zarv_base::Result<uint8_t>> add(zarv_proto::Paths paths, std::string name,
                                                       std::string destination);

// The switch: off drops every bridge, and both ask a running daemon to reload.
boost::asio::awaitable<zarv_base::Result<uint8_t>> off(zarv_proto::Paths paths);
boost::asio::awaitable<zarv_base::Result<uint8_t>> on(zarv_proto::Paths paths);

// Asks a running daemon to reload, without starting one; every failure is ignored.
boost::asio::awaitable<void> reload(zarv_proto::Paths paths);

}  // namespace zarv::remote
