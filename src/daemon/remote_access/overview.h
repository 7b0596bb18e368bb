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

// The command that serves the web console in the tailnet, through its socket
// (zarv_proto::web_socket): Tailscale logins count only there (Tailscale's own proxy reaches it
// as root; no other local account can), never on the TCP port.
std::string serve_command(const std::filesystem::path& socket);

// The sites of `tailscale serve status --json` (its own and its foreground sessions') with a
// handler that proxies to http://127.0.0.1:PORT or http://localhost:PORT. Text that is not
// JSON: none.
std::vector<ServeSite> proxy_sites(std::string_view text, uint16_t port);
// Whether Tailscale's serve status proxies to the web port: some site does.
bool serves(std::string_view text, uint16_t port);
// The same for sites whose handler proxies to the Unix socket `socket` ("unix:" and its path).
// Only such a web proxy drops a login header its caller sent and puts in the caller's own.
std::vector<ServeSite> socket_sites(std::string_view text, const std::filesystem::path& socket);
// Whether some raw TCP forward of Tailscale's serve status (its own, a foreground session's or
// a service's) may lead to the socket: its target is "unix:" and a path that is the socket's,
// or that is the same file. A raw forward passes the caller's bytes, its headers included, as
// they are. Text that is not JSON: none.
bool forwards_to_socket(std::string_view text, const std::filesystem::path& socket);

// An IP address in text, v4 or v6, without a zone or brackets; an IPv4-mapped v6 address
// reads as its v4 one, so that both forms of one address compare equal.
std::optional<boost::asio::ip::address> ip_address(std::string_view text);

// What `tailscale status --json` says: running (BackendState "Running", else the state as
// written), this machine's name (Self.DNSName without its trailing dots), this node's own
// addresses in the tailnet (Self.TailscaleIPs; none when missing or when any of them does not
// read as an address) and Tailscale's version (Version). No text or text that is not JSON
// reads as not running; `unread` then says why there was no text, when it is known.
struct TailscaleStatus {
  bool running = false;
  std::optional<std::string> state;
  std::optional<std::string> name;
  std::optional<std::vector<boost::asio::ip::address>> addresses;
  std::optional<std::string> version;
  std::optional<std::string> unread;
};
TailscaleStatus read_tailscale_status(const std::optional<std::string>& text);

// Whether a Tailscale version ("1.94.0", "1.94.1-t1234abcd-g…") proxies to a Unix socket:
// 1.94 or later. A version that does not read as one: no.
bool proxies_to_sockets(std::string_view version);

// The Tailscale program: the first executable `tailscale` in the absolute directories of `path`
// (the PATH variable), else /usr/bin/tailscale or /usr/local/bin/tailscale; none when absent.
std::optional<std::string> tailscale_program(const std::optional<std::string>& path);

// Whether something accepts TCP connections on 127.0.0.1:port (sshd) within `limit`. Blocking.
bool sshd_answers(uint16_t port = 22, std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// The most of a Tailscale command's output that is read: a status lists every peer, about
// 1 KiB each, and a large tailnet has thousands.
inline constexpr size_t TAILSCALE_OUTPUT_LIMIT = 64 << 20;

// Tailscale's view of this machine, its status alone; none when Tailscale is not installed.
// Each of its commands may take at most 3 s.
struct TailscaleFound {
  std::string program;
  TailscaleStatus status;
};
boost::asio::awaitable<std::optional<TailscaleFound>> tailscale_status();

// What Tailscale's serve configuration does with the web console, beside the status it was
// asked with: the sites that proxy to the socket, whether a raw TCP forward may lead to it, and
// whether some site proxies to the TCP port (where logins never count). Nothing is asked while
// Tailscale does not run.
struct TailscaleServe {
  zarv_proto::remote::TailscaleInfo info;  // `serving`: some site proxies to the socket
  std::vector<ServeSite> sites;
  std::optional<std::vector<boost::asio::ip::address>> addresses;
  bool forwarded = false;
  bool tcp_sites = false;
  std::optional<std::string> version = {};
  std::optional<std::string> state = {};   // BackendState when not running
  std::optional<std::string> unread = {};  // why the status could not be read
  bool serve_unread = false;          // the serve status could not be read
};
boost::asio::awaitable<TailscaleServe> tailscale_serve(const TailscaleFound& found, const std::filesystem::path& socket,
                                                       std::optional<uint16_t> web_port);
// Both questions at once; none when Tailscale is not installed.
boost::asio::awaitable<std::optional<TailscaleServe>> tailscale_serve(const std::filesystem::path& socket,
                                                                      std::optional<uint16_t> web_port);

// Why Tailscale logins do not count, with what to do, or none while they do: `answer` is what
// Tailscale said (none: not installed), `socket_served` whether the daemon serves its socket.
std::optional<std::string> logins_off(const std::optional<TailscaleServe>& answer, const std::filesystem::path& socket,
                                      bool socket_served);

// Tailscale's view for the overview (none when not installed), and why its logins do not count
// (none while they do).
struct TailscaleWord {
  std::optional<zarv_proto::remote::TailscaleInfo> info;
  std::optional<std::string> logins_off;
};
boost::asio::awaitable<TailscaleWord> tailscale(const zarv_proto::Paths& paths, std::optional<uint16_t> web_port);

// The running program's own path, links resolved; empty when it cannot be found.
std::string own_program();

boost::asio::awaitable<zarv_proto::remote::RemoteState> state(RemoteDeps deps);
// The `remote` reply with the state.
boost::asio::awaitable<zarv_proto::Reply> get(RemoteDeps deps);

}  // namespace zarv_daemon::remote
