#pragma once
// The remote-access overview every remote-access request answers with: built afresh from the
// files, the configuration, the listener table and two probes each time; never fails (a
// source that cannot be read gives its empty value).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "access/tokens.h"
#include "config/config.h"
#include "proto/paths.h"
#include "proto/remote.h"
#include "proto/reply.h"

namespace boost::asio {
class thread_pool;
}

namespace zarv_daemon::remote {

// What the remote-access requests use of the daemon; the caller keeps it alive until the
// request has answered.
struct RemoteDeps {
  const zarv_proto::Paths& paths;
  std::optional<std::filesystem::path> home;  // the user's home when this daemon manages SSH keys
  boost::asio::thread_pool& pool;
  boost::asio::any_io_executor io;
  std::function<config::Config()> config;  // a copy of the configuration in force at each call
  // The listener table now: each listener's error, none while it listens.
  std::function<std::map<std::string, std::optional<std::string>>()> listening;
  // Brings the network listeners in line with the configuration and the remote switch.
  std::function<boost::asio::awaitable<void>()> start_listeners;
};

// The state of one listener: switched off, not in the table ("not started yet"), or its row.
zarv_proto::remote::Listener listener_rule(bool enabled, const std::map<std::string, std::optional<std::string>>& table,
                                           const std::string& key);

// The tokens as listed: no hash; `expired` once `now` has reached the expiry.
std::vector<zarv_proto::remote::TokenInfo> token_infos(const std::vector<tokens::TokenEntry>& entries, uint64_t now);

// A site of Tailscale's web server, a "Web" entry "HOST:PORT" of its serve status: the name
// and port its callers reach it at.
struct ServeSite {
  std::string host;
  uint16_t port = 0;
  bool operator==(const ServeSite&) const = default;
};

// The sites of `tailscale serve status --json` (its own and its foreground sessions') with a
// handler that proxies to http://127.0.0.1:PORT or http://localhost:PORT. Only such a web
// proxy drops a login header its caller sent and puts in the caller's own; a raw TCP forward
// passes the caller's bytes as they are, so it never counts. Text that is not JSON: none.
std::vector<ServeSite> proxy_sites(std::string_view text, uint16_t port);
// Whether Tailscale's serve status proxies to the web port: some site does.
bool serves(std::string_view text, uint16_t port);
// Whether some raw TCP forward of Tailscale's serve status (its own, a foreground session's or
// a service's) may lead to the web port: its target's port is that port, or is not written in
// digits alone (a port name may stand for any). Its host is not looked at: many names and
// forms of address lead to this machine's loopback. Text that is not JSON: none.
bool forwards_to(std::string_view text, uint16_t port);

// An IP address in text, v4 or v6, without a zone or brackets; an IPv4-mapped v6 address
// reads as its v4 one, so that both forms of one address compare equal.
std::optional<boost::asio::ip::address> ip_address(std::string_view text);

// What `tailscale status --json` says: running (BackendState "Running"), this machine's
// name (Self.DNSName without its trailing dots) and this node's own addresses in the tailnet
// (Self.TailscaleIPs; none when missing or when any of them does not read as an address). No
// text or text that is not JSON reads as not running.
struct TailscaleStatus {
  bool running = false;
  std::optional<std::string> name;
  std::optional<std::vector<boost::asio::ip::address>> addresses;
};
TailscaleStatus read_tailscale_status(const std::optional<std::string>& text);

// The Tailscale program: the first executable `tailscale` in the absolute directories of `path`
// (the PATH variable), else /usr/bin/tailscale or /usr/local/bin/tailscale; none when absent.
std::optional<std::string> tailscale_program(const std::optional<std::string>& path);

// Whether something accepts TCP connections on 127.0.0.1:port (sshd) within `limit`. Blocking.
bool sshd_answers(uint16_t port = 22, std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// Tailscale's view of this machine; none when Tailscale is not installed. Each of its
// commands may take at most 3 s.
boost::asio::awaitable<std::optional<zarv_proto::remote::TailscaleInfo>> tailscale(std::optional<uint16_t> web_port);
// The same with the sites that proxy to the web port (none while Tailscale does not run),
// this node's own addresses, and whether a raw TCP forward may lead to the port.
struct TailscaleServe {
  zarv_proto::remote::TailscaleInfo info;
  std::vector<ServeSite> sites;
  std::optional<std::vector<boost::asio::ip::address>> addresses;
  bool forwarded = false;
};
boost::asio::awaitable<std::optional<TailscaleServe>> tailscale_serve(std::optional<uint16_t> web_port);

// The running program's own path, links resolved; empty when it cannot be found.
std::string own_program();

boost::asio::awaitable<zarv_proto::remote::RemoteState> state(RemoteDeps deps);
// The `remote` reply with the state.
boost::asio::awaitable<zarv_proto::Reply> get(RemoteDeps deps);

}  // namespace zarv_daemon::remote
