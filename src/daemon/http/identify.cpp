/*
 * Turns a request's headers into a caller identity, and later tells whether that identity may
 * still act. identify tries the Authorization field, then the cookie, then the proxy's login
 * header; a token that is found but does not hold ends the search instead of falling through to
 * the next kind. Both token routes end in from_token, while the login route must pass names_site
 * and from_another_node before the settings decide its role. authorized checks a Who obtained
 * earlier, either with fresh reads or against a Standing read once for many. A check that cannot
 * be made counts as a refusal.
 */
#include "daemon/http/identify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <boost/url/parse.hpp>

#include "base/digits.h"

namespace zarv_daemon::http {

namespace urls = boost::urls;

std::string_view role_text(Role r) {
  switch (r) {
    case Role::Owner: return "owner";
    case Role::Viewer: return "viewer";
    case Role::Agent: return "agent";
  }
  return "viewer";
}

bool Gate::remote_disabled() const {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as the
  // marker.
  if (::lstat(zarv_proto::join_path(paths.home, "remote-disabled").c_str(), &st) == 0) return true;
  // Only "no such entry" proves the marker absent; a permission or I/O error therefore reports
  // remote access as off.
  return errno != ENOENT;
}

zarv_base::Result<tokens::Cache::Entries> Gate::token_entries() const {
  if (tokens) return tokens->entries();
  auto list = tokens::load(paths);
  if (!list) return zarv_base::fail(std::move(list.error()));
  // The freshly loaded list is wrapped so that both routes hand out the same shared, read-only
  // type.
  return std::make_shared<const std::vector<tokens::TokenEntry>>(std::move(*list));
}

std::optional<tokens::TokenEntry> Gate::verify(std::string_view presented, std::optional<uint64_t> now) const {
  if (tokens) return tokens->verify(presented, now);
  return tokens::verify(paths, presented, now);
}

// An empty value passes, so a caller that needs content tests for it separately, as identify does
// for the login.
bool usable_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

namespace {

std::string_view trim_sp_tab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& n : list)
    if (n == name) return true;
  return false;
}

std::optional<Who> from_token(const Gate& gate, std::string_view token) {
  // Made-up credentials cost nothing: no file is looked at for them.
  if (!tokens::plausible(token) || gate.remote_disabled()) return std::nullopt;
  // The clock is read once so that verify and valid_at judge the same moment.
  auto now = gate.now();
  auto entry = gate.verify(token, now);
  if (!entry) return std::nullopt;
  // A stored role outside these three gives no identity at all; it does not fall back to the
  // Viewer default of Who.
  Role role;
  if (entry->role == "owner")
    role = Role::Owner;
  else if (entry->role == "viewer")
    role = Role::Viewer;
  else if (entry->role == "agent")
    role = Role::Agent;
  else
    return std::nullopt;
  if (!tokens::valid_at(*entry, now)) return std::nullopt;
  // The name and ports are copied out before the entry is moved. The token set afterwards is what
  // makes authorized treat this identity as a token holder and not as a login.
  Who who{entry->name, role, entry->ports, std::nullopt};
  who.token = std::move(*entry);
  return who;
}

bool lower_equal(std::string_view a, std::string_view b) { return iequals(a, b); }

}  // namespace

// For "a=1; zarv_token=abc" the first piece ends at index 3, the second is trimmed to
// "zarv_token=abc", its first '=' is at 10, and "abc" is returned. The name is compared exactly.
// An empty value is returned as an empty token, not as none, so identify does not go on to the
// login header.
std::optional<std::string> cookie_token(const Headers& headers) {
  for (std::string_view value : headers.all("Cookie")) {
    if (!usable_text(value)) continue;
    size_t start = 0;
    // After the last piece start is size() + 1, which ends the loop; start equal to size() is
    // still a valid substr position and yields an empty piece.
    while (start <= value.size()) {
      size_t end = value.find(';', start);
      if (end == std::string_view::npos) end = value.size();
      std::string_view piece = trim_sp_tab(value.substr(start, end - start));
      start = end + 1;
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      if (piece.substr(0, eq) == "zarv_token") return std::string(piece.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// The result is copied because the parsed authority only points into host_value. "[::1]:8080"
// gives "[::1]".
std::optional<std::string> host_part(std::string_view host_value) {
  if (!usable_text(host_value)) return std::nullopt;
  auto a = urls::parse_authority(host_value);
  if (!a) return std::nullopt;
  return std::string(a->encoded_host());
}

bool names_site(std::string_view host_value, const std::vector<remote::ServeSite>& sites) {
  std::string_view name = host_value;
  std::optional<uint16_t> port;
  if (size_t colon = host_value.find(':'); colon != std::string_view::npos) {
    name = host_value.substr(0, colon);
    std::string_view digits = host_value.substr(colon + 1);
    // A leading zero is refused so that a port has one spelling: "0443" does not pass for 443.
    if (digits.empty() || digits.size() > 5 || digits[0] == '0') return false;
    auto n = zarv_base::parse_digits<uint16_t>(digits);
    // Five digits can still exceed 65535, so a parse that yields nothing is a refusal too.
    if (!n) return false;
    port = *n;
  }
  if (name.empty()) return false;
  // This also rules out IPv6 literals: cut at their first colon, they leave a name that starts
  // with '['.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  for (const auto& site : sites) {
    if (!lower_equal(name, site.host)) continue;
    // With sites on 443 and 8443 under one host, the bare host matches the first only, and the
    // second needs ":8443".
    if (port ? *port == site.port : site.port == 443 || site.port == 80) return true;
  }
  return false;
}

bool from_another_node(const Headers& headers, const std::vector<boost::asio::ip::address>& own) {
  // one yields nothing for a repeated field as well as for a missing one, so both are refused
  // here.
  auto field = headers.one("X-Forwarded-For");
  if (!field || !usable_text(*field)) return false;
  // Tailscale writes one address; a list, a port or anything else is not its work.
  auto from = remote::ip_address(trim_sp_tab(*field));
  if (!from || from->is_loopback() || from->is_unspecified()) return false;
  return std::find(own.begin(), own.end(), *from) == own.end();
}

std::optional<Who> identify(const Gate& gate, const Headers& headers) {
  auto auth = headers.all("Authorization");
  if (!auth.empty()) {
    // Several Authorization fields are refused, since picking one would be a guess.
    if (auth.size() != 1) return std::nullopt;
    std::string_view v = auth[0];
    // The scheme is matched exactly, capital B and one space included; what follows the seventh
    // character goes to from_token as it is.
    if (!usable_text(v) || v.size() < 7 || v.substr(0, 7) != "Bearer ") return std::nullopt;
    return from_token(gate, v.substr(7));
  }
  if (auto token = cookie_token(headers)) return from_token(gate, *token);

  // A Tailscale login counts only when Tailscale's proxy put it there: the request came through
  // the web console's socket (only root, as Tailscale's daemon runs, and this user reach it),
  // Tailscale runs, one of its sites proxies to the socket and no raw forward does, the request
  // names that site, and it comes from another node. Otherwise a page reaching 127.0.0.1
  // through DNS rebinding, a tailnet peer writing through a forward, or another account of
  // this machine going through Tailscale to its own address could claim a login.
  auto login = headers.one(TAILSCALE_LOGIN);
  if (!login || login->empty() || !usable_text(*login)) return std::nullopt;
  if (!gate.via_socket || gate.remote_disabled()) return std::nullopt;
  // A gate without a tailscale function gives no sites, and names_site then matches nothing.
  auto vouching = gate.tailscale ? gate.tailscale() : Vouching{};
  auto host = headers.one("X-Forwarded-Host");
  if (!host || !names_site(*host, vouching.sites)) return std::nullopt;
  if (!from_another_node(headers, vouching.own)) return std::nullopt;
  auto remote = gate.remote();
  // Owners are looked up first, so a login on both lists is an owner. The second overload of
  // authorized relies on the same precedence.
  if (contains(remote.owners, *login)) return Who{std::string(*login), Role::Owner, std::nullopt, std::nullopt};
  if (contains(remote.viewers, *login)) return Who{std::string(*login), Role::Viewer, std::nullopt, std::nullopt};
  return std::nullopt;
}

// With remote access off, the token list and the time stay unset; authorized tests remote_disabled
// before it looks at either.
Standing standing(const Gate& gate) {
  Standing s;
  s.remote_disabled = gate.remote_disabled();
  if (!s.remote_disabled) {
    s.tokens = gate.token_entries();
    s.now = gate.now();
  }
  return s;
}

// The caller must have filled at.tokens when who holds a token, because a default Standing carries
// a null list.
bool authorized(const Gate& gate, const Who& who, const Standing& at) {
  if (at.remote_disabled) return false;
  if (!who.token) {
    // The original request's headers are gone by now, so all that can be asked is whether some
    // site still proxies to this service.
    if (!gate.tailscale || gate.tailscale().sites.empty()) return false;
    auto remote = gate.remote();
    switch (who.role) {
      case Role::Owner: return contains(remote.owners, who.name);
      // A viewer who has since become an owner fails here, as does an owner moved to the viewers;
      // either has to be identified again to get the new role.
      case Role::Viewer: return !contains(remote.owners, who.name) && contains(remote.viewers, who.name);
      case Role::Agent: return false;
    }
    return false;
  }
  // Without a readable token list or a clock even a token that has no expiry is refused.
  if (!at.tokens || !at.now) return false;
  // The expiry second itself is already too late: a token with expires 1000 is refused when now is
  // 1000.
  for (const auto& e : **at.tokens)
    if (e.eq(*who.token) && (!e.expires || *e.expires > *at.now)) return true;
  return false;
}

bool authorized(const Gate& gate, const Who& who) {
  if (gate.remote_disabled()) return false;
  Standing at;
  at.remote_disabled = false;
  // A Tailscale login is checked against the settings alone.
  if (who.token) {
    at.tokens = gate.token_entries();
    at.now = gate.now();
  }
  return authorized(gate, who, at);
}

bool same_origin(const Headers& headers, bool via_socket) {
  // Clients other than browsers usually send no Origin, and they must be able to connect.
  if (headers.all("Origin").empty()) return true;
  auto host = headers.one(via_socket ? "X-Forwarded-Host" : "Host");
  auto origin = headers.one("Origin");
  if (!host || !origin) return false;
  if (!usable_text(*host) || !usable_text(*origin)) return false;
  // The opaque origin "null" has no scheme, so it fails to parse and is refused.
  auto o = urls::parse_uri(*origin);
  if (!o || !o->has_authority() || o->has_fragment()) return false;
  if (o->scheme() != "http" && o->scheme() != "https") return false;
  std::string_view path = o->encoded_path();
  if (o->has_query() || (!path.empty() && path != "/")) return false;
  auto h = urls::parse_authority(*host);
  if (!h) return false;

  std::string_view host_name = h->encoded_host();
  bool loopback = lower_equal(host_name, "localhost") || host_name == "127.0.0.1" || host_name == "[::1]";
  bool forwarded_https = false;
  if (auto xf = headers.first("X-Forwarded-Proto"))
    forwarded_https = usable_text(*xf) && xf->size() == 5 && lower_equal(*xf, "https");
  // Plain http is expected only on a loopback name that no proxy marks as https; other hosts must
  // have an https origin.
  std::string_view expected = loopback && !forwarded_https ? "http" : "https";
  if (o->scheme() != expected) return false;
  if (o->encoded_authority().find('@') != std::string_view::npos || host->find('@') != std::string_view::npos)
    return false;
  if (!lower_equal(o->encoded_host(), host_name)) return false;
  uint16_t fallback = expected == "http" ? 80 : 443;
  // A missing or empty port becomes the expected scheme's default. Host "localhost:8000" with an
  // http origin of localhost and no port compares 8000 with 80 and is refused.
  auto port_of = [&](bool has, std::string_view text, uint16_t number) -> std::optional<uint32_t> {
    if (!has || text.empty()) return fallback;
    if (number == 0 && text != "0") return std::nullopt;  // beyond 16 bits
    return number;
  };
  auto op = port_of(o->has_port(), o->port(), o->port_number());
  auto hp = port_of(h->has_port(), h->port(), h->port_number());
  // Both ports must be present first, since two empty optionals would compare equal.
  return op && hp && *op == *hp;
}

}  // namespace zarv_daemon::http
