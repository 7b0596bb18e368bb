#pragma once
// Who an HTTP caller is, decided afresh from the request's headers on every request: an
// access token (Authorization: Bearer, else the zarv_token cookie), else a Tailscale login
// that Tailscale's own proxy vouches for. Also whether an identity accepted earlier may still
// act, and whether a request comes from this service's own origin. The server hands over the
// header fields alone (never a chunked body's trailer). A Tailscale login counts only on the
// web console's Unix socket, where only Tailscale's own proxy (root) and this user reach it:
// on the TCP port any local account, and in userspace networking any tailnet peer through
// tailscaled's raw forward, could write one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "access/tokens.h"
#include "config/config.h"
#include "daemon/http/message.h"
#include "daemon/remote_access/overview.h"
#include "proto/paths.h"
#include "rt/watch.h"

namespace zarv_daemon::http {

enum class Role { Owner, Viewer, Agent };
std::string_view role_text(Role r);

struct Who {
  std::string name;  // the token's name or the Tailscale login
  Role role = Role::Viewer;
  std::optional<std::vector<std::string>> ports;  // none: every port
  std::optional<tokens::TokenEntry> token;        // none: a Tailscale login

  Who clone() const { return *this; }
  bool operator==(const Who&) const = default;
};

// What Tailscale vouches for: the sites of its web server that proxy to this service, and this
// node's own addresses in the tailnet. No sites while no Tailscale login counts.
struct Vouching {
  std::vector<remote::ServeSite> sites;
  std::vector<boost::asio::ip::address> own;
  bool operator==(const Vouching&) const = default;
};

// What identification reads. Every call looks again: the token file is re-read whenever it
// changed (see tokens::Cache), the marker and the settings on every call.
struct Gate {
  zarv_proto::Paths paths;
  // tokens.json as last read; none: read afresh on every call.
  std::shared_ptr<tokens::Cache> tokens;
  // A copy of the [remote] settings.
  std::function<config::RemoteConfig()> remote;
  // What Tailscale vouches for now; nothing where Tailscale is not installed or does not run.
  std::function<Vouching()> tailscale;
  // A wait for the next change of what Tailscale vouches for, subscribed when called (none: no
  // such wait; sessions then look again on their own clock).
  std::function<zarv_rt::Watch<std::monostate>::Receiver()> tailscale_changes;
  // Whether the requests come through the web console's socket: the only place a Tailscale
  // login counts, and where the site's name is in X-Forwarded-Host (Tailscale's proxy sends
  // "Host: localhost" to a socket).
  bool via_socket = false;
  std::function<std::optional<uint64_t>()> now = tokens::now_seconds;

  // Remote access is off while the marker exists, or when that cannot be told.
  bool remote_disabled() const;
  // The stored token entries, through the cache when there is one.
  zarv_base::Result<tokens::Cache::Entries> token_entries() const;
  // tokens::verify, through the cache when there is one.
  std::optional<tokens::TokenEntry> verify(std::string_view presented, std::optional<uint64_t> now) const;
};

// Every byte a tab or in 0x20..0x7E.
bool usable_text(std::string_view value);

// The token of the first `zarv_token` cookie piece in any usable Cookie header.
std::optional<std::string> cookie_token(const Headers& headers);

std::optional<Who> identify(const Gate& gate, const Headers& headers);
bool authorized(const Gate& gate, const Who& who);

// What `authorized` reads, read once to check many identities (the sweep of cached services).
struct Standing {
  bool remote_disabled = true;
  zarv_base::Result<tokens::Cache::Entries> tokens = tokens::Cache::Entries();
  std::optional<uint64_t> now;
};
Standing standing(const Gate& gate);
bool authorized(const Gate& gate, const Who& who, const Standing& at);
// False when the request carries an Origin other than this service's own. `via_socket`: the
// request came through the web console's socket, where the host it was sent to is the one
// X-Forwarded-Host field.
bool same_origin(const Headers& headers, bool via_socket = false);

// The host part of a Host value (port removed, brackets of an IPv6 literal kept), when the
// value is usable text and reads as an authority.
std::optional<std::string> host_part(std::string_view host_value);

// The Tailscale login header; see identify for when it counts.
inline constexpr std::string_view TAILSCALE_LOGIN = "Tailscale-User-Login";

// Whether a Host value names one of `sites`: the site's name (any case) and, after a colon,
// its port, which may be left out for 443 and 80 (the default ports of https and http).
// Nothing else: no user part, no other or malformed port.
bool names_site(std::string_view host_value, const std::vector<remote::ServeSite>& sites);

// Whether Tailscale's proxy says the request comes from another node: exactly one
// X-Forwarded-For field holding one address (Tailscale's proxy always sets it so, dropping any
// the caller sent), which is none of `own` and not this machine's loopback or the unspecified
// address. Tailscale also proxies connections of this machine to its own tailnet address, and
// vouches for them with the login of the node's owner, whichever local account made them.
bool from_another_node(const Headers& headers, const std::vector<boost::asio::ip::address>& own);

}  // namespace zarv_daemon::http
