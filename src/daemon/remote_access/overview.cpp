/*
 * Gathers what a remote-access request reports: the switch, tokens, grants, machines, listeners,
 * the local ssh port and what Tailscale says. `get` wraps `state`, which reads the local tables,
 * starts the ssh probe on a pool thread and meanwhile awaits Tailscale. That branch finds the
 * program, runs its status command, runs its serve command if the first says it is running and a
 * web port is set, and parses both JSON answers with functions that do no process work themselves.
 * `logins_off` then turns the findings into the first reason why logins do not count, or none.
 */
#include "daemon/remote_access/overview.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "access/remotes.h"
#include "access/switch.h"
#include "base/env.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "daemon/remote_access/keys.h"
#include "proto/json.h"
#include "rt/oneshot.h"
#include "rt/process.h"

namespace zarv_daemon::remote {

namespace asio = boost::asio;
using zarv_proto::Reply;
using zarv_proto::remote::Listener;
using zarv_proto::remote::RemoteState;
using zarv_proto::remote::TailscaleInfo;

// The switch wins over the table. In the table an entry without text means the listener is up, and
// one with text carries its error: {"http": nullopt} gives a listening `Listener` without a
// reason, {"http": "in use"} one that is down for "in use".
Listener listener_rule(bool enabled, const std::map<std::string, std::optional<std::string>>& table,
                       const std::string& key) {
  if (!enabled) return Listener{false, "remote access is switched off"};
  auto it = table.find(key);
  if (it == table.end()) return Listener{false, "not started yet"};
  return Listener{!it->second.has_value(), it->second};
}

// The expiry second itself already counts as expired: with `expires` 100, `now` 99 is still valid
// and 100 is not. A token without an expiry never becomes expired.
std::vector<zarv_proto::remote::TokenInfo> token_infos(const std::vector<tokens::TokenEntry>& entries, uint64_t now) {
  std::vector<zarv_proto::remote::TokenInfo> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    out.push_back({e.name, e.role, e.ports, e.expires, e.created, e.expires && now >= *e.expires});
  }
  return out;
}

namespace {

// A decimal port number, 1 to 65535, without a sign or leading zeros.
std::optional<uint16_t> port_number(std::string_view text) {
  // Five digits at most keep `n` at 99999 or below, so the sum cannot overflow, and the range
  // check after the loop handles 65536 to 99999. Rejecting a leading '0' also rules out port 0.
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// "http://127.0.0.1:PORT" or "http://localhost:PORT", with or without a path after it.
bool proxies_to(std::string_view target, uint16_t port) {
  constexpr std::string_view scheme = "http://";
  if (!target.starts_with(scheme)) return false;
  target.remove_prefix(scheme.size());
  std::string_view authority = target.substr(0, target.find_first_of("/?#"));
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  auto p = port_number(authority.substr(colon + 1));
  return p && *p == port;
}

// Appends to `out` the sites of one configuration that have at least one handler whose proxy
// target `to` accepts. A site key is split at its last colon, so "[::1]:443" gives host "[::1]"
// and port 443. Keys without a host or a valid port are skipped. One accepted handler settles a
// site, and the search in `out` keeps a site that several configurations share from being listed
// twice.
template <class To>
void add_sites(const zarv_proto::json::Value& config, To&& to, std::vector<ServeSite>& out) {
  if (const auto* web = config.get("Web"); web && web->is_object()) {
    for (const auto& [key, site] : *web->as_object()) {
      size_t colon = key.rfind(':');
      if (colon == std::string::npos || colon == 0) continue;
      auto site_port = port_number(std::string_view(key).substr(colon + 1));
      const auto* handlers = site.get("Handlers");
      if (!site_port || !handlers || !handlers->is_object()) continue;
      for (const auto& [path, handler] : *handlers->as_object()) {
        const auto* proxy = handler.get("Proxy");
        if (proxy && proxy->is_string() && to(*proxy->as_string())) {
          ServeSite s{key.substr(0, colon), *site_port};
          if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
          break;
        }
      }
    }
  }
}

}  // namespace

namespace {

// The sites of one serve configuration and its foreground sessions' whose handler's proxy
// target `to` takes.
template <class To>
std::vector<ServeSite> sites_proxying(std::string_view text, To&& to) {
  // Text that does not parse as an object gives no sites, the same result as a configuration that
  // proxies nowhere.
  std::vector<ServeSite> out;
  auto doc = zarv_proto::json::parse_value(text);
  if (!doc || !doc->is_object()) return out;
  add_sites(*doc, to, out);
  // `tailscale serve` without --bg keeps its configuration per session while it runs.
  if (const auto* fg = doc->get("Foreground"); fg && fg->is_object())
    for (const auto& [session, config] : *fg->as_object()) add_sites(config, to, out);
  return out;
}

}  // namespace

std::vector<ServeSite> proxy_sites(std::string_view text, uint16_t port) {
  return sites_proxying(text, [port](std::string_view target) { return proxies_to(target, port); });
}

bool serves(std::string_view text, uint16_t port) { return !proxy_sites(text, port).empty(); }

std::string serve_command(const std::filesystem::path& socket) {
  return "tailscale serve --bg unix:" + socket.string();
}

// The target must equal the text that `serve_command` passes, character for character. Another
// spelling of the same path is no match here, unlike in `forwards_in`.
std::vector<ServeSite> socket_sites(std::string_view text, const std::filesystem::path& socket) {
  const std::string want = "unix:" + socket.string();
  return sites_proxying(text, [&want](std::string_view target) { return target == want; });
}

namespace {

bool forwards_in(const zarv_proto::json::Value& config, const std::filesystem::path& socket) {
  const auto* tcp = config.get("TCP");
  if (!tcp || !tcp->is_object()) return false;
  for (const auto& [listen, handler] : *tcp->as_object()) {
    const auto* forward = handler.get("TCPForward");
    if (!forward || !forward->is_string()) continue;
    std::string_view target = *forward->as_string();
    if (!target.starts_with("unix:")) continue;
    std::filesystem::path path(target.substr(5));
    // The normalised texts are compared first, which needs no file on disk: "/run/x/../s" equals
    // "/run/s". Then the file system is asked whether both paths name one file, which follows
    // symbolic links; an error there counts as no match.
    if (path.lexically_normal() == socket.lexically_normal()) return true;
    std::error_code ec;
    if (std::filesystem::equivalent(path, socket, ec) && !ec) return true;
  }
  return false;
}

}  // namespace

bool forwards_to_socket(std::string_view text, const std::filesystem::path& socket) {
  auto doc = zarv_proto::json::parse_value(text);
  if (!doc || !doc->is_object()) return false;
  if (forwards_in(*doc, socket)) return true;
  // Both groups map a key to a configuration of the same shape as the top level, so one forward in
  // any of them is enough. Unparsable text gives false here, but it also gives `socket_sites`
  // nothing, so `logins_off` still returns a reason.
  for (const char* group : {"Foreground", "Services"}) {
    const auto* configs = doc->get(group);
    if (!configs || !configs->is_object()) continue;
    for (const auto& [key, config] : *configs->as_object())
      if (forwards_in(config, socket)) return true;
  }
  return false;
}

std::optional<boost::asio::ip::address> ip_address(std::string_view text) {
  // A zone names an interface of the machine that wrote it; no address of a node has one.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Each field is read on its own, so a missing or mistyped one keeps its default and the others are
// still filled in. Absent or unparsable text returns the defaults.
TailscaleStatus read_tailscale_status(const std::optional<std::string>& text) {
  TailscaleStatus s;
  if (!text) return s;
  auto doc = zarv_proto::json::parse_value(*text);
  if (!doc || !doc->is_object()) return s;
  if (const auto* state = doc->get("BackendState"); state && state->is_string()) {
    s.running = *state->as_string() == "Running";
    // The state's name is kept only when it is not "Running", for the message in `logins_off`.
    if (!s.running) s.state = std::string(*state->as_string());
  }
  if (const auto* version = doc->get("Version"); version && version->is_string() && !version->as_string()->empty())
    s.version = std::string(*version->as_string());
  if (const auto* self = doc->get("Self")) {
    if (const auto* dns = self->get("DNSName"); dns && dns->is_string()) {
      // The name may come fully qualified, so "host.example." is stored as "host.example"; a name
      // made of dots alone is left unset.
      std::string name(*dns->as_string());
      while (!name.empty() && name.back() == '.') name.pop_back();
      if (!name.empty()) s.name = std::move(name);
    }
    if (const auto* ips = self->get("TailscaleIPs"); ips && ips->is_array()) {
      std::vector<boost::asio::ip::address> addresses;
      for (const auto& ip : *ips->as_array()) {
        auto a = ip.is_string() ? ip_address(*ip.as_string()) : std::nullopt;
        // One unreadable entry leaves `addresses` unset instead of returning a partial list, which
        // would hide that one of the node's own addresses is unknown. `logins_off` treats an unset
        // list and an empty one alike. The fields read above are kept.
        if (!a) return s;
        addresses.push_back(*a);
      }
      s.addresses = std::move(addresses);
    }
  }
  return s;
}

// Candidates are tried in PATH order, then the two fixed places, and the first executable regular
// file wins. A PATH of "/opt/bin::bin" adds only /opt/bin/tailscale, because the empty and the
// relative entry do not start with a slash. The file type is checked as well because directories
// can carry the execute permission too.
std::optional<std::string> tailscale_program(const std::optional<std::string>& path) {
  std::vector<std::string> places;
  if (path) {
    std::string_view rest = *path;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Relative entries would depend on the daemon's working directory.
      if (dir.starts_with('/')) places.push_back(std::string(dir) + "/tailscale");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  places.push_back("/usr/bin/tailscale");
  places.push_back("/usr/local/bin/tailscale");
  for (const auto& p : places) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

bool sshd_answers(uint16_t port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    // A refused connection also wakes the poll, so readiness alone proves nothing and SO_ERROR has
    // to tell success from failure. A timeout returns 0 and leaves `ok` false.
    if (r == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// True from 1.94 on. The parts are compared as numbers, so "1.9" is below 1.94 while "1.100.2" and
// "2.0" are above it. Each call of `number` removes the digits it read from `version`, so the
// calls must stay in this order. Six digits at most keep the value from overflowing; a longer
// major number leaves a digit where the dot must be and gives false.
bool proxies_to_sockets(std::string_view version) {
  // MAJOR.MINOR at the front; whatever follows (a patch, a build) does not matter.
  auto number = [&version]() -> std::optional<uint32_t> {
    uint32_t n = 0;
    size_t digits = 0;
    while (digits < version.size() && digits < 6 && version[digits] >= '0' && version[digits] <= '9')
      n = n * 10 + static_cast<uint32_t>(version[digits++] - '0');
    if (digits == 0) return std::nullopt;
    version.remove_prefix(digits);
    return n;
  };
  auto major = number();
  if (!major || !version.starts_with('.')) return false;
  version.remove_prefix(1);
  auto minor = number();
  if (!minor) return false;
  return *major > 1 || (*major == 1 && *minor >= 94);
}

namespace {

// One Tailscale command's standard output, else why there is none: it cannot run, takes over
// 3 s, prints more than the limit or text that is not UTF-8. Its exit status does not matter.
asio::awaitable<std::expected<std::string, std::string>> tailscale_output(std::string program,
                                                                          std::vector<std::string> args) {
  zarv_rt::SpawnOptions o;
  o.argv.push_back(std::move(program));
  for (auto& a : args) o.argv.push_back(std::move(a));
  // The command gets no input to wait for, and its error output is dropped, so a failure is
  // described by the reasons below and not by the command's own words.
  o.in = zarv_rt::Stdio::Null;
  o.err = zarv_rt::Stdio::Null;
  o.new_session = true;
  zarv_rt::RunOptions r;
  r.timeout = std::chrono::seconds(3);
  r.max_output = TAILSCALE_OUTPUT_LIMIT;
  r.drain_after_exit = std::chrono::milliseconds(200);
  auto out = co_await zarv_rt::run_process(std::move(o), std::move(r));
  using Why = std::unexpected<std::string>;
  if (!out) co_return Why(out.error().display());
  // Each check guards the next: a cut-off or overlong answer is refused before its text is looked
  // at, so the JSON reader gets complete output or none. The shift turns bytes into MiB; a limit
  // of 4194304 would print as 4.
  if (out->status.timed_out) co_return Why("no answer within 3 s");
  if (out->truncated) co_return Why(fmt::format("larger than {} MiB", TAILSCALE_OUTPUT_LIMIT >> 20));
  if (!zarv_base::is_valid_utf8(out->out)) co_return Why("not UTF-8");
  co_return std::move(out->out);
}

}  // namespace

// Empty only when no program is found. A program that is found but gives no usable answer still
// returns a `TailscaleFound`, with the reason in `unread`, so that `logins_off` can tell "not
// installed" from "could not be read".
asio::awaitable<std::optional<TailscaleFound>> tailscale_status() {
  auto program = tailscale_program(zarv_base::process_env("PATH"));
  if (!program) co_return std::nullopt;
  std::vector<std::string> status_args{"status", "--json"};
  auto text = co_await tailscale_output(*program, std::move(status_args));
  TailscaleStatus status = read_tailscale_status(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
  // The text was moved out above only on success, so in this branch the error is still intact.
  if (!text) status.unread = std::move(text.error());
  co_return TailscaleFound{std::move(*program), std::move(status)};
}

// Adds the serve findings to a status already read, so a caller that holds one need not ask for it
// again. `found` and `socket` are references used after a suspension, so the caller must keep both
// alive until this finishes. Without a running Tailscale or a web port the second command is not
// run and the serve fields keep their defaults.
asio::awaitable<TailscaleServe> tailscale_serve(const TailscaleFound& found, const std::filesystem::path& socket,
                                                std::optional<uint16_t> web_port) {
  const auto& status = found.status;
  TailscaleServe out{TailscaleInfo{status.running, status.name, false}, {}, status.addresses};
  out.version = status.version;
  out.state = status.state;
  out.unread = status.unread;
  if (status.running && web_port) {
    std::vector<std::string> serve_args{"serve", "status", "--json"};
    auto serve = co_await tailscale_output(found.program, std::move(serve_args));
    if (serve) {
      // One answer is read three ways: sites proxying to the socket, raw TCP forwards to it, and
      // sites proxying to the web console's TCP port. Only the first kind sets `info.serving`.
      out.sites = socket_sites(*serve, socket);
      out.forwarded = forwards_to_socket(*serve, socket);
      out.tcp_sites = serves(*serve, *web_port);
    } else {
      out.serve_unread = true;
    }
    out.info.serving = !out.sites.empty();
  }
  co_return out;
}

asio::awaitable<std::optional<TailscaleServe>> tailscale_serve(const std::filesystem::path& socket,
                                                               std::optional<uint16_t> web_port) {
  auto found = co_await tailscale_status();
  if (!found) co_return std::nullopt;
  co_return co_await tailscale_serve(*found, socket, web_port);
}

// Returns the first obstacle, or nothing when logins count. The order matters: later checks rely
// on data that exists only once the earlier ones have passed, and serve results mean nothing while
// Tailscale is stopped or its answer unread. A raw forward is refused before the sites are looked
// at, so it blocks logins even when a proper site exists too.
std::optional<std::string> logins_off(const std::optional<TailscaleServe>& answer, const std::filesystem::path& socket,
                                      bool socket_served) {
  const std::string serve = serve_command(socket);
  if (!answer) return fmt::format("Tailscale is not installed: install Tailscale 1.94 or later and run `{}`", serve);
  const auto& a = *answer;
  if (a.unread) return fmt::format("Tailscale's status could not be read ({}): check `tailscale status --json`", *a.unread);
  if (!a.info.running)
    return fmt::format("Tailscale is not running ({}): start it with `tailscale up`", a.state.value_or("no state"));
  if (!socket_served)
    return fmt::format("the daemon does not serve the web console's socket {}: set [remote] http_port, and see the "
                       "daemon's log",
                       socket.string());
  if (a.serve_unread) return "Tailscale's serve status could not be read: check `tailscale serve status --json`";
  if (a.forwarded)
    return fmt::format("a raw TCP forward of `tailscale serve` leads to {}, passing whatever a tailnet peer writes: "
                       "remove it (`tailscale serve status` lists it)",
                       socket.string());
  if (a.sites.empty()) {
    // The version is consulted only when no site leads to the socket. With 1.90 the advice is to
    // update first, since the serve command alone would not help; an unknown version falls through
    // to the other advice.
    if (a.version && !proxies_to_sockets(*a.version))
      return fmt::format("Tailscale {} cannot proxy to a Unix socket: update it to 1.94 or later, then run `{}`",
                         *a.version, serve);
    if (a.tcp_sites)
      return fmt::format("Tailscale serves the web console's TCP port, where logins never count: run `{}` instead",
                         serve);
    return fmt::format("Tailscale does not serve the web console: run `{}`", serve);
  }
  if (!a.addresses || a.addresses->empty())
    return "Tailscale's status names none of this node's own addresses, so a request from this machine itself could "
           "not be told from another node's: check `tailscale ip`";
  return std::nullopt;
}

asio::awaitable<TailscaleWord> tailscale(const zarv_proto::Paths& paths, std::optional<uint16_t> web_port) {
  const auto socket = zarv_proto::web_socket(paths);
  auto s = co_await tailscale_serve(socket, web_port);
  // The service removes its socket when it stops.
  struct stat st{};
  // `lstat` does not follow links, so a symbolic link at this path does not count as the socket.
  // Without a web port the result is false whatever lies there.
  const bool served = web_port && ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  TailscaleWord word;
  word.logins_off = logins_off(s, socket, served);
  // The move has to follow `logins_off`, which reads `s->info`.
  if (s) word.info = std::move(s->info);
  co_return word;
}

// The resolved path of the running executable, or empty text when it cannot be resolved. Bytes
// that are not UTF-8 are replaced, so such a path is fit to show but may not open the file.
std::string own_program() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return {};
  std::string text = p.string();
  return zarv_base::lossy_utf8(text);
}

// `deps` is taken by value so that it lives in the coroutine's frame; `paths` refers into it
// across the suspensions below. Tokens or machines that fail to load leave their lists unfilled
// and do not fail the whole reply.
asio::awaitable<RemoteState> state(RemoteDeps deps) {
  auto config = deps.config();
  const auto& paths = deps.paths;
  RemoteState s;
  s.enabled = !switched_off(paths);
  auto table = deps.listening();
  // Read once, so every token is judged against the same moment.
  const uint64_t at = now();

  if (auto entries = tokens::load(paths)) s.tokens = token_infos(*entries, at);
  s.grants = grants_under(deps.home);

  // Remote Login is probed on the blocking pool while Tailscale is asked here; the answer
  // comes back to this thread (a probe that never answers reads as no).
  auto ends = zarv_rt::Oneshot<bool>::make();
  auto rx = std::move(ends.second);
  // Posted before Tailscale is awaited so that the two waits overlap instead of adding up. The
  // second post returns to `deps.io` before sending, so the channel is not touched from the pool
  // thread.
  asio::post(deps.pool, [tx = std::move(ends.first), ex = deps.io]() mutable {
    bool answered = sshd_answers();
    asio::post(ex, [tx = std::move(tx), answered]() mutable { tx.send(answered); });
  });
  auto word = co_await tailscale(paths, config.remote.http_port);
  s.tailscale = std::move(word.info);
  s.tailscale_logins = s.enabled && !word.logins_off;
  s.tailscale_logins_off = std::move(word.logins_off);
  // This replaces whatever reason Tailscale gave, so it must come after the move above; while the
  // switch is off, that is the first thing to change.
  if (!s.enabled) s.tailscale_logins_off = "remote access is switched off: `zarv remote on`";
  std::optional<bool> answered = co_await rx.recv();
  s.remote_login = answered.value_or(false);

  if (auto table_of_macs = load_remotes(paths)) {
    for (auto& [name, r] : *table_of_macs) s.macs.push_back({name, r.ssh, r.zarv});
  }

  const auto& remote = config.remote;
  s.fields.http_port = remote.http_port;
  s.fields.owners = remote.owners;
  s.fields.viewers = remote.viewers;
  s.fields.rfc2217.insert(remote.rfc2217.begin(), remote.rfc2217.end());
  s.fields.rfc2217_bind = remote.rfc2217_bind;
  // An HTTP listener is reported only when a port is configured, whereas each configured rfc2217
  // entry gets one. The keys must match those in the listening table: a port named "gps" is looked
  // up as "rfc2217:gps", and a key that is absent reads as not started yet.
  if (remote.http_port) s.http = listener_rule(s.enabled, table, "http");
  for (const auto& [name, port] : remote.rfc2217) s.rfc2217.emplace(name, listener_rule(s.enabled, table, "rfc2217:" + name));
  s.command = own_program();
  co_return s;
}

asio::awaitable<Reply> get(RemoteDeps deps) {
  RemoteState s = co_await state(std::move(deps));
  co_return Reply::Remote{std::move(s)};
}

}  // namespace zarv_daemon::remote
