/*
 * Carries out the `zarv remote` subcommands: listing, granting keys, making and revoking tokens,
 * recording bench hosts, and switching remote access off and on. They share state kept in files:
 * the authorized keys under key_home(), and the remotes, tokens, configuration and off marker
 * found through Paths. These are worked on directly, so no daemon has to run; daemon_view and
 * reload speak to a running one and take its absence as normal. A subcommand returns its exit
 * status or an error.
 */
#include "zarv/remote/remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "access/bridges.h"
#include "access/grants.h"
#include "access/remotes.h"
#include "access/switch.h"
#include "access/tokens.h"
#include "base/env.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/remote_access/overview.h"
#include "proto/since.h"
#include "rt/process.h"
#include "store/files.h"
#include "zarv/client/conn.h"
#include "zarv/client/remote.h"
#include "zarv/control_cmd/ask.h"

namespace zarv::remote {

namespace fs = std::filesystem;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;

namespace {

// Flushes at once, so that text sent to standard output and standard error, as in token(), appears
// in the order of the calls when both lead to one terminal.
void print(FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// No list means no limit, and nothing is said. The ports a and b give " · ports a,b".
std::string ports_suffix(const std::optional<std::vector<std::string>>& ports) {
  if (!ports) return {};
  return fmt::format(" · ports {}", fmt::join(*ports, ","));
}

// The public key file the person names: links followed (unlike the state files), a regular
// file of at most 1 MiB.
Result<std::string> read_key_file(const std::string& path) {
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait forever; with it the open
    // returns and the type check below refuses the file.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return zarv_base::fail_errno(errno);
  struct stat st{};
  // Asks the open descriptor and not the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(ErrorKind::InvalidInput, "not a regular file");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return zarv_base::fail_errno(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so memory stays within one buffer (8192 bytes) of the limit, and a
    // file that grows while it is read is caught too.
    if (text.size() > zarv_daemon::remote::AUTHORIZED_KEYS_LIMIT) {
      ::close(fd);
      return fail(ErrorKind::InvalidInput, "file is too large");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

fs::path key_home() {
  // An empty or relative HOME would put the keys file under the current directory.
  auto home = zarv_base::process_env("HOME");
  // list, grant and revoke all take the directory from here, so they work on the same keys file.
  return home && !home->empty() && home->front() == '/' ? fs::path(*home) : fs::path("/");
}

// Words three cases: no state from a daemon, logins on, and logins off with the daemon's reason or
// a stock text when it gives none.
std::string logins_line(const std::optional<zarv_proto::remote::RemoteState>& daemon) {
  if (!daemon) return "  Tailscale logins: unknown (no daemon runs; `zarv daemon start`)\n";
  if (daemon->tailscale_logins) {
    // The address is added only when the daemon knows its Tailscale name.
    std::string at = daemon->tailscale && daemon->tailscale->name ? " at https://" + *daemon->tailscale->name : "";
    return fmt::format("  Tailscale logins: on{}\n", at);
  }
  return fmt::format("  Tailscale logins: off: {}\n",
                     daemon->tailscale_logins_off.value_or("the daemon does not say why (`zarv daemon restart`)"));
}

// Appends section by section and returns at the first file that fails to load. What was appended
// before stays in `out`, and list() prints it ahead of the error. The clock and the daemon's
// answer come in as arguments, so this function asks neither itself.
Status list_into(std::string& out, const zarv_proto::Paths& paths, const fs::path& home, std::optional<uint64_t> now,
                 const std::optional<zarv_proto::remote::RemoteState>& daemon) {
  struct stat st{};
  // The marker's existence is the whole switch; its content is not looked at.
  bool off = ::stat(zarv_daemon::remote::marker_path(paths).c_str(), &st) == 0;
  out += fmt::format("remote access: {}\n", off ? "OFF (`zarv remote on` to allow)" : "on");

  auto hosts = zarv_daemon::remote::load_remotes(paths);
  if (!hosts) return fail(std::move(hosts.error()));
  if (!hosts->empty()) {
    out += "\nbench hosts you reach (remotes.toml):\n";
    for (const auto& [name, r] : *hosts) {
      out += fmt::format("  {:<12} ssh {}{}\n", name, r.ssh, r.zarv ? fmt::format("  ({})", *r.zarv) : "");
    }
  }

  std::string keys;
  if (auto text = zarv_daemon::remote::read_authorized_keys(zarv_daemon::remote::authorized_keys_file(home));
      text && *text) {
    keys = std::move(**text);
  }
  auto grants = zarv_daemon::remote::parse_grants(keys);
  out += fmt::format("\nSSH keys granted on this machine ({}):\n", grants.size());
  // The keys file may be edited by hand: its words reach the terminal with their control and
  // hidden characters marked, so a comment cannot reorder or disguise the line.
  auto shown = [](std::string_view text) { return zarv_base::replace_controls(text); };
  for (const auto& g : grants) {
    out += fmt::format("  {:<12} {}{}  [{} {}]\n", shown(g.name), shown(g.role), shown(ports_suffix(g.ports)),
                       shown(g.key), shown(g.comment));
  }

  auto tokens = zarv_daemon::tokens::load(paths);
  if (!tokens) return fail(std::move(tokens.error()));
  // Tested only here, where the time is first needed, so a wrong clock still leaves the hosts and
  // SSH keys listed.
  if (!now) return fail(ErrorKind::Other, "the clock reads before 1970");
  out += fmt::format("\nHTTP tokens ({}):\n", tokens->size());
  for (const auto& t : *tokens) {
    std::string expiry;
    // A token whose time equals now has already expired. The comparison also keeps the unsigned
    // subtraction below from wrapping.
    if (t.expires && *t.expires > *now) {
      uint64_t left = *t.expires - *now;
      // Rounds up, so a live token never shows 0h: 1 s and 3600 s left both give 1h, 3601 s gives
      // 2h.
      expiry = fmt::format(" · expires in {}h", left / 3600 + (left % 3600 != 0 ? 1 : 0));
    } else if (t.expires) {
      expiry = " · EXPIRED";
    }
    out += fmt::format("  {:<12} {}{}{}\n", t.name, t.role, ports_suffix(t.ports), expiry);
  }

  auto config = zarv_daemon::config::Config::load(paths.config.string());
  if (!config) return fail(std::move(config.error()));
  out += "\nlisteners (config [remote]):\n";
  const auto& remote = config->remote;
  if (remote.http_port) {
    out += fmt::format("  web terminal + MCP: http://127.0.0.1:{}  (tokens only)\n", *remote.http_port);
    const auto socket = zarv_proto::web_socket(paths);
    out += fmt::format("  in your tailnet: {}  (Tailscale 1.94 or later; logins count only there)\n",
                       zarv_daemon::remote::serve_command(socket));
    // The login state is shown only when an HTTP port is set, since the logins belong to that
    // listener.
    out += logins_line(daemon);
  } else {
    out += "  web terminal + MCP: off (set [remote] http_port = 7340)\n";
  }
  for (const auto& [name, port] : remote.rfc2217) {
    // Without a configured bind address the loopback address is shown.
    out += fmt::format("  rfc2217: {} on {}:{}\n", name, remote.rfc2217_bind.value_or("127.0.0.1"), port);
  }
  return {};
}

// Folds no daemon, a failed request and an unexpected reply into nullopt, so that the listing goes
// on without the daemon's part.
boost::asio::awaitable<std::optional<zarv_proto::remote::RemoteState>> daemon_view(const zarv_proto::Paths& paths) {
  auto attempt = co_await client::try_connect(paths, "remote");
  if (!attempt || !*attempt) co_return std::nullopt;
  auto reply = co_await (*attempt)->request(zarv_proto::Request::GetRemote{});
  if (!reply) co_return std::nullopt;
  auto* state = std::get_if<zarv_proto::Reply::Remote>(&reply->value);
  if (!state) co_return std::nullopt;
  // `state` points into `reply`, so its content is moved out before the reply goes away.
  co_return std::move(state->remote);
}

boost::asio::awaitable<Result<uint8_t>> list(zarv_proto::Paths paths) {
  std::string out;
  auto daemon = co_await daemon_view(paths);
  auto st = list_into(out, paths, key_home(), zarv_daemon::tokens::now_seconds(), daemon);
  // Printed before the status is looked at, so a failure halfway still shows the sections that
  // worked.
  print(stdout, out);
  if (!st) co_return fail(std::move(st.error()));
  co_return uint8_t{0};
}

// Builds the complete line first, shows it, asks, and only then writes it. A bad key file or an
// unusable name or role therefore fails before the question, and any answer but yes returns 1 with
// the keys file unchanged.
Result<uint8_t> grant(const std::string& name, const std::string& role, const std::string& pubkey,
                      const std::optional<std::vector<std::string>>& ports) {
  auto key = read_key_file(pubkey);
  if (!key) return fail(std::move(key.error()).add_context("reading " + pubkey));
  std::error_code ec;
  // Resolves the link to the real path of the running program, which goes into the granted line.
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return fail(zarv_base::Error::from_errno(ec.value()).add_context("finding this program"));
  auto line = zarv_daemon::remote::grant_line(exe.string(), name, role, ports, *key);
  if (!line) return fail(ErrorKind::InvalidInput, std::move(line.error()));
  const fs::path home = key_home();
  std::string_view shown = *line;
  // Trimmed for display only; add_grant receives the line with its newline.
  if (shown.ends_with('\n')) shown.remove_suffix(1);
  std::string limited = ports ? fmt::format(" for {}", fmt::join(*ports, ", ")) : "";
  print(stdout, fmt::format("This line will be added to {}:\n\n  {}\n",
                            zarv_daemon::remote::authorized_keys_file(home).string(), shown));
  print(stdout, fmt::format("Whoever holds that key can then reach only the {} API{} of this machine's zarv — no shell.\n",
                            role, limited));
  // Comes after the line has been shown, so a run without a terminal still tells what would be
  // added, and adds nothing.
  if (::isatty(STDIN_FILENO) != 1) return fail(ErrorKind::InvalidInput, "this needs a person at a terminal to confirm");
  auto answer = control_cmd::ask("Add it? [y/N] ");
  if (!answer) return fail(std::move(answer.error()));
  if (*answer != "y" && *answer != "Y" && *answer != "yes") return uint8_t{1};
  if (auto st = zarv_daemon::remote::add_grant(home, *line); !st) return fail(std::move(st.error()));
  print(stdout, "Granted. The SSH server (sshd) must be running for SSH access.\n");
  return uint8_t{0};
}

// Turns a duration into an absolute time in seconds. With now = 1000, "12h" parses to 43,200,000
// ms, which is 43,200 s, and the result is 44,200. The parser is the one for spans back in time;
// only the length is used, counted forward.
Result<uint64_t> expiry_from(std::string_view text, uint64_t now) {
  // A time ahead, never one back: a sign is refused rather than read as the same span ahead.
  const std::string_view t = zarv_base::trim(text);
  if (t.starts_with('-') || t.starts_with('+'))
    return fail(ErrorKind::InvalidInput, fmt::format("--expires takes a duration like 7d or 12h, without a sign: `{}`",
                                                     zarv_base::replace_controls(text)));
  auto since = zarv_proto::Since::parse(t);
  // The parser also knows forms that are not a plain span; those and text it cannot parse get the
  // same message.
  const auto* age = since ? std::get_if<zarv_proto::Since::AgoMs>(&since->value) : nullptr;
  if (!age)
    return fail(ErrorKind::InvalidInput,
                fmt::format("--expires takes a duration like 7d or 12h, not `{}`", zarv_base::replace_controls(text)));
  // Expiry counts whole seconds: anything shorter makes a token that is dead when printed.
  if (age->value < 1000)
    return fail(ErrorKind::InvalidInput,
                fmt::format("--expires must be at least 1s: `{}` makes a token that never works",
                            zarv_base::replace_controls(text)));
  uint64_t at = 0;
  // A huge span would wrap round to a time long past; the builtin reports that instead.
  if (__builtin_add_overflow(now, age->value / 1000, &at)) {
    return fail(ErrorKind::InvalidInput, "token expiry is too far in the future");
  }
  return at;
}

// The expiry is worked out first, so a bad --expires creates no token and replaces none. The
// secret goes to standard output, the explanation to standard error, which lets a script capture
// the token alone.
Result<uint8_t> token(const zarv_proto::Paths& paths, const std::string& name, const std::string& role,
                      const std::optional<std::string>& expires, const std::optional<std::vector<std::string>>& ports) {
  uint64_t now = zarv_daemon::remote::now();
  std::optional<uint64_t> expiry;
  if (expires) {
    auto at = expiry_from(*expires, now);
    if (!at) return fail(std::move(at.error()));
    expiry = *at;
  }
  bool replaced = false;
  auto secret = zarv_daemon::remote::new_token(paths, name, role, ports, expiry, &replaced);
  if (!secret) return fail(ErrorKind::Other, std::move(secret.error()));
  print(stdout, *secret + "\n");
  std::string hint;
  if (role == "agent") {
    hint = "Use it as `Authorization: Bearer …` for /mcp.";
  } else {
    // The link holds the secret. At a terminal it follows the token; into a pipe or a file
    // standard output holds the token alone (`T=$(zarv remote token …)`), and the link goes to
    // standard error, before the line that says what it is.
    auto config = zarv_daemon::config::Config::load(paths.config.string());
    // The token has already been made and printed by now, so a configuration that does not load is
    // no error here: it counts as having no port, and no link is printed.
    std::optional<uint16_t> port = config ? config->remote.http_port : std::nullopt;
    if (port) {
      print(::isatty(STDOUT_FILENO) == 1 ? stdout : stderr,
            fmt::format("http://127.0.0.1:{}/?token={}\n", *port, *secret));
      hint = "Open the link above once to sign in to the web terminal.";
      // The link is still given while remote access is off, with the step that has to come first.
      if (zarv_daemon::remote::switched_off(paths)) hint += " Remote access is off: `zarv remote on` first.";
    } else {
      hint = fmt::format(
          "The web terminal is off: set `http_port = 7340` under [remote] in {}, run `zarv daemon reload`, then "
          "open http://127.0.0.1:7340/?token=… once to sign in.",
          paths.config.string());
    }
  }
  // Whoever holds the earlier token of that name is cut off: said, not done silently.
  std::string was = replaced ? fmt::format(" It replaced the earlier token `{}`, which stops working: its links no "
                                           "longer sign in.",
                                           name)
                             : "";
  print(stderr, fmt::format("token `{}` ({}) created — shown once.{} {}\n", name, role, was, hint));
  return uint8_t{0};
}

Result<uint8_t> revoke(const zarv_proto::Paths& paths, const std::string& name) {
  // The key and the token are revoked each on its own: one failing leaves the other done.
  const fs::path home = key_home();
  auto lines = zarv_daemon::remote::remove_grants(home, name);
  auto token = zarv_daemon::remote::revoke_token(paths, name);
  // Not found is said only when both lookups worked and both came up empty; after a failure it is
  // unknown whether the name exists.
  if (lines && token && *lines == 0 && !*token) {
    return fail(ErrorKind::NotFound, fmt::format("nothing named `{}` (see `zarv remote list`)", name));
  }
  if (lines && *lines > 0) print(stdout, fmt::format("removed {} SSH grant(s) for {}\n", *lines, name));
  if (token && *token) print(stdout, fmt::format("removed HTTP token {}\n", name));
  // Comes after the key lines are removed, so a session dropped here finds no line of that name to
  // return with.
  if (lines) zarv_daemon::remote::kill_bridges(name);
  if (!lines) {
    // Only one error can be returned, and that is the key's; the token's is printed here so that
    // it is not lost.
    if (!token) print(stderr, fmt::format("zarv: {}\n", token.error().display()));
    return fail(ErrorKind::Other,
                zarv_daemon::remote::revoke_failed(name, zarv_daemon::remote::authorized_keys_file(home), lines.error()));
  }
  if (!token) return fail(std::move(token.error()));
  return uint8_t{0};
}

// Probes the host before saving it. A host that answers but has no zarv is saved all the same,
// without a path, and the message asks for a second run after installing.
boost::asio::awaitable<Result<uint8_t>> add(zarv_proto::Paths paths, std::string name, std::string destination) {
  // Checked before the destination becomes part of an ssh command line.
  if (auto st = client::validate_ssh_destination(destination); !st) co_return fail(std::move(st.error()));
  zarv_rt::SpawnOptions o;
  // Always the system's ssh: the probe must not go through a stand-in named by ZARV_SSH.
  o.argv = {"ssh", "-o", "BatchMode=yes", "--", destination, zarv_daemon::remote::probe_command()};
  // With no standard input and BatchMode=yes, ssh fails when it would need a password; it does not
  // wait for one.
  o.in = zarv_rt::Stdio::Null;
  auto out = co_await zarv_rt::run_process(std::move(o));
  if (!out) co_return fail(std::move(out.error()).add_context("running ssh"));
  auto path = zarv_daemon::remote::probe_path(out->out);
  // A nonzero exit alone is not a failure: when the output holds a path, the host was reached and
  // the probe has its answer.
  if (!out->status.success() && !path) {
    co_return fail(ErrorKind::Other, fmt::format("ssh {} failed: {}", destination,
                                                 zarv_base::trim(zarv_base::lossy_utf8(out->err))));
  }
  // The whole table is read, changed and written back, so the other hosts are kept. A name that is
  // already there gets the new destination and path.
  auto table = zarv_daemon::remote::load_remotes(paths);
  if (!table) co_return fail(std::move(table.error()));
  (*table)[name] = zarv_daemon::remote::Remote{destination, path};
  if (auto st = zarv_daemon::remote::save_remotes(paths, *table); !st) co_return fail(std::move(st.error()));
  if (path) {
    print(stdout, fmt::format("{} → {} (zarv at {}). Try: zarv attach {}:PORT\n", name, destination, *path, name));
  } else {
    print(stdout, fmt::format("{} → {}, but zarv wasn't found there yet; install it on that machine, then re-run\n", name,
                              destination));
  }
  co_return uint8_t{0};
}

// Does its best and reports nothing: without a daemon there is nothing to reload, and the switch
// itself is the marker file, which the callers have dealt with by then.
boost::asio::awaitable<void> reload(zarv_proto::Paths paths) {
  auto attempt = co_await client::try_connect(paths, "remote");
  if (!attempt || !*attempt) co_return;
  auto reply = co_await (*attempt)->request(zarv_proto::Request::Reload{});
  (void)reply;
}

// The order matters: the marker is written first, then the sessions are dropped, then the daemon
// reloads. Dropping them first would leave a moment in which a new session finds remote access
// still on.
boost::asio::awaitable<Result<uint8_t>> off(zarv_proto::Paths paths) {
  std::error_code ec;
  // The directory may not exist yet on a first run; one that already exists is no error.
  fs::create_directories(paths.home, ec);
  if (ec) co_return fail(zarv_base::Error::from_errno(ec.value()).add_context("creating " + paths.home.string()));
  if (auto st = zarv_store::atomic_write(zarv_daemon::remote::marker_path(paths), CLI_MARKER_TEXT); !st) {
    co_return fail(std::move(st.error()));
  }
  // No name means the bridges of every grant, where revoke() passes one name.
  size_t dropped = zarv_daemon::remote::kill_bridges(std::nullopt);
  co_await reload(paths);
  print(stdout, fmt::format("remote access OFF: {} SSH session(s) dropped, HTTP and RFC 2217 listeners closed. "
                            "`zarv remote on` re-enables.\n",
                            dropped));
  co_return uint8_t{0};
}

boost::asio::awaitable<Result<uint8_t>> on(zarv_proto::Paths paths) {
  std::error_code ec;
  // Removed before the reload, so the daemon no longer finds it. A marker that is not there is no
  // error for remove, so running `on` twice is harmless.
  fs::remove(zarv_daemon::remote::marker_path(paths), ec);
  co_await reload(paths);
  print(stdout, "remote access on\n");
  co_return uint8_t{0};
}

}  // namespace zarv::remote
