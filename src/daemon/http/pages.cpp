/*
 * Serves the console page, its embedded files and two JSON answers about the caller and the ports.
 * A request for the page that carries a token in its query gets a cookie and a redirect instead,
 * and identify then recognises the caller by that cookie. The page and the assets are sent as
 * borrowed views through static_body, so their bytes are not copied into the response.
 */
#include "daemon/http/pages.h"

#include <vector>

#include <boost/url/parse.hpp>

#include "base/fmt.h"
#include "daemon/http/assets.h"
#include "proto/json.h"

namespace zarv_daemon::http {

namespace urls = boost::urls;
namespace json = zarv_proto::json;

// The returned pointer refers to a static object, built on the first call and valid from then on,
// so callers may keep it but do not own it.
const Asset* find_asset(std::string_view name) {
  static constexpr std::string_view DAY = "max-age=86400";
  static const Asset XTERM_JS{embedded::XTERM_JS, "text/javascript", DAY};
  static const Asset ADDON_FIT_JS{embedded::ADDON_FIT_JS, "text/javascript", DAY};
  static const Asset XTERM_CSS{embedded::XTERM_CSS, "text/css", DAY};
  if (name == "xterm.js") return &XTERM_JS;
  if (name == "addon-fit.js") return &ADDON_FIT_JS;
  if (name == "xterm.css") return &XTERM_CSS;
  // The page's own files change with the page, which is never cached: neither are they.
  static const std::vector<Asset> PAGE = [] {
    std::vector<Asset> v;
    for (const auto& [file, body] : embedded::PAGE_FILES)
      v.push_back({body, file.ends_with(".css") ? "text/css" : "text/javascript", "no-store"});
    return v;
  }();
  // PAGE was filled in the order of PAGE_FILES, so one index names the same file in both.
  for (size_t i = 0; i < PAGE.size(); ++i) {
    if (embedded::PAGE_FILES[i].first == name) return &PAGE[i];
  }
  return nullptr;
}

Response sign_in_required() { return text(401, std::string(SIGN_IN_HINT)); }

namespace {

Response json_response(std::string body) {
  Response r;
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// The query's `token`: none without one; an error text for a query that cannot be read.
std::expected<std::optional<std::string>, std::string> token_query(std::string_view target) {
  auto u = urls::parse_origin_form(target);
  if (!u) return std::unexpected("Failed to deserialize query string: " + u.error().message());
  std::optional<std::string> token;
  // Keys and values come out percent-decoded: "token=a%2Bb" gives "a+b".
  for (auto param : u->params()) {
    if (param.key != "token") continue;
    // A repeated token is an error, not a choice between the two.
    if (token) return std::unexpected(std::string("Failed to deserialize query string: duplicate field `token`"));
    token = std::string(param.value);
  }
  return token;
}

// Browsers withhold a Secure cookie from ordinary plain-http sites, so the loopback names go
// without it unless the proxy reports https. A missing or unreadable Host leaves the decision to
// X-Forwarded-Proto alone.
bool cookie_secure(const Headers& headers) {
  if (auto host = headers.one("Host")) {
    if (auto h = host_part(*host)) {
      if (*h != "localhost" && *h != "127.0.0.1" && *h != "[::1]") return true;
    }
  }
  auto proto = headers.first("X-Forwarded-Proto");
  return proto && *proto == "https";
}

}  // namespace

Response index(const Gate& gate, const Request& request) {
  auto token = token_query(request.target);
  if (!token) return text(400, token.error());
  // The outer level is the parse result, the inner one whether a token was given. An empty
  // "token=" counts as given and goes on to verify.
  if (!*token) {
    Response r;
    r.headers.add("Content-Type", "text/html; charset=utf-8");
    r.headers.add("Content-Security-Policy", std::string(PAGE_POLICY));
    r.headers.add("X-Frame-Options", "DENY");
    r.static_body = embedded::INDEX_HTML;
    return private_response(std::move(r));
  }
  const std::string& presented = **token;
  auto now = gate.now();
  auto entry = gate.verify(presented, now);
  // Agent tokens are turned away here because the cookie is for the console.
  if (!entry || (entry->role != "owner" && entry->role != "viewer")) return sign_in_required();
  uint64_t lifetime = COOKIE_LIFETIME_S;
  if (entry->expires) {
    uint64_t n = now.value_or(0);
    // The cookie does not outlive its token: with expires 1500 and now 1000 it lasts 500 seconds,
    // or COOKIE_LIFETIME_S if that is less. The comparison comes first because the unsigned
    // subtraction would wrap.
    lifetime = *entry->expires > n ? std::min(*entry->expires - n, COOKIE_LIFETIME_S) : 0;
  }
  Response r;
  // A 303 makes the browser fetch "/" with GET, which takes the token out of the address it shows.
  r.status = 303;
  r.headers.add("Location", "/");
  r.headers.add("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/; Max-Age={}{}", "zarv_token",
                                          presented, lifetime, cookie_secure(request.headers) ? "; Secure" : ""));
  return private_response(std::move(r));
}

Response asset(std::string_view file) {
  const Asset* a = find_asset(file);
  if (!a) return empty(404);
  Response r;
  r.headers.add("Content-Type", std::string(a->content_type));
  r.headers.add("Cache-Control", std::string(a->cache_control));
  r.static_body = a->body;
  return r;
}

Response whoami(const Gate& gate, const Headers& headers, bool frozen) {
  auto who = identify(gate, headers);
  if (!who) return private_response(sign_in_required());
  // The agent's token is good but not meant for the console, hence 403 where an unknown caller
  // gets 401.
  if (who->role == Role::Agent) return private_response(empty(403));
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("name");
  w.string(who->name);
  w.key("role");
  w.string(role_text(who->role));
  w.key("scoped");
  // This is true for an empty port list too, which means no ports and not every port.
  w.boolean(who->ports.has_value());
  w.key("frozen");
  w.boolean(frozen);
  w.end_object();
  return private_response(json_response(std::move(body)));
}

Response ports(const Gate& gate, const Headers& headers,
               const std::function<std::vector<zarv_proto::PortInfo>()>& all_ports) {
  // Agents are answered here, unlike in whoami, and the ports are gathered only once the caller is
  // known.
  auto who = identify(gate, headers);
  if (!who) return sign_in_required();
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("ports");
  w.begin_array();
  for (const auto& p : all_ports()) {
    // Without a list every port is written; with one, only the ports whose names match exactly.
    if (who->ports) {
      bool mine = false;
      for (const auto& n : *who->ports) mine = mine || n == p.name;
      if (!mine) continue;
    }
    p.to_json(w);
  }
  w.end_array();
  w.end_object();
  return private_response(json_response(std::move(body)));
}

}  // namespace zarv_daemon::http
