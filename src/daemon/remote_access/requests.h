#pragma once
// The remote-access requests a person at this machine makes on the human socket. Each
// success answers with the whole remote-access overview (create_token with the secret
// beside it); each failure with an `error` reply. Nothing is kept in memory between requests:
// every change goes to a file (config.toml, tokens.json, remotes.toml, authorized_keys, the
// marker).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/edit/host.h"
#include "daemon/remote_access/overview.h"
#include "proto/remote.h"
#include "proto/reply.h"

namespace zarv_daemon::remote {

// set_remote: the configuration edit (under the edit lock, through the reload) of [remote].
boost::asio::awaitable<zarv_proto::Reply> set_fields(setup::Host& host, RemoteDeps deps,
                                                     zarv_proto::remote::RemoteFields fields);
// switch_remote: the marker written or removed, bridges ended when switching off, the
// listeners stopped or started to match.
boost::asio::awaitable<zarv_proto::Reply> switch_remote(RemoteDeps deps, bool on);
// create_token: the secret travels only in this one reply.
boost::asio::awaitable<zarv_proto::Reply> create_token(RemoteDeps deps, std::string name, std::string role,
                                                       std::optional<std::vector<std::string>> ports,
                                                       std::optional<uint64_t> expires_s);
// grant_key: a key line for this program's bridge appended to the user's authorized_keys.
boost::asio::awaitable<zarv_proto::Reply> grant(RemoteDeps deps, std::string name, std::string role,
                                                std::optional<std::vector<std::string>> ports, std::string key);
// revoke_access: the name's tokens, then its key grants and their running bridges.
boost::asio::awaitable<zarv_proto::Reply> revoke(RemoteDeps deps, std::string name);
// add_bench_mac: probed over ssh before it is stored.
boost::asio::awaitable<zarv_proto::Reply> add_mac(RemoteDeps deps, std::string name, std::string ssh);
boost::asio::awaitable<zarv_proto::Reply> remove_mac(RemoteDeps deps, std::string name);

// The expiry of a token that lasts `seconds` from `now`; none when that overflows.
std::optional<uint64_t> expiry_after(uint64_t now, uint64_t seconds);

// Whether a destination may be handed to ssh by the daemon: not empty, not starting with
// "-", no white space and no control character.
bool bench_destination_ok(std::string_view destination);

// The ssh probe of a new machine: `program` -o BatchMode=yes -o ConnectTimeout=8 --
// DESTINATION PROBE, killed and reaped after `limit`. The program's path there, or none
// when it was reachable but has no zarv; the error text otherwise.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> probe_bench(
    std::string program, std::string destination, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace zarv_daemon::remote
