/*
 * Gathers the facts for each section of the report (daemon, config, devices, remote access, AI
 * agents, storage) and passes most of them to the judgements in checks.h. Everything lands in one
 * shared Report, which in text mode prints findings as they arrive, so the order of calls in `run`
 * is the order on screen. The config loaded early steers the port and remote checks, and one
 * device enumeration serves the port checks, the adapter notes and the holder scan. Work that may
 * block goes to the thread pool and returns plain data; only the coroutines write findings.
 */
#include "zarv/doctor/doctor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "rt/blocking.h"
#include "rt/process.h"
#include "zarv/ai_tools/places.h"
#include "zarv/client/conn.h"
#include "zarv/doctor/checks.h"
#include "zarv/ls/scan.h"
#include "zarv/service/systemd.h"

namespace zarv::doctor {

namespace asio = boost::asio;
using zarv_base::Result;

namespace {

// Compared with the daemon's version as plain text: a daemon reporting "1.1.1" gets the restart
// warning, and so does any other difference.
constexpr std::string_view THIS_VERSION = "1.1.2";
constexpr std::chrono::milliseconds PROBE_LIMIT{300};

// Flushes each piece, so that text mode's findings show while later probes still run.
void put(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A file that is missing or can't be opened reads as empty text: no grants, no ExecStart line, no
// settings.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// `stat` follows links, so a dangling link counts as absent, as does a path that may not be
// searched.
bool present(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether something accepts a TCP connection on the loopback address within the limit.
bool tcp_open(uint16_t port) {
  // Non-blocking, so that `connect` returns at once and the wait is bounded by `poll` rather than
  // by the kernel's own timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A timeout gives 0 and a failed wait gives -1; both leave the port counted as closed.
    if (::poll(&p, 1, static_cast<int>(PROBE_LIMIT.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // Becoming writable only says that the attempt ended. SO_ERROR tells how: 0 for connected,
      // ECONNREFUSED when nothing listens.
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return open;
}

// Counts lines, not occurrences, since authorized_keys holds one key per line. Without HOME the
// file is looked for under "/".
size_t count_grants(const zarv_base::EnvGetter& env) {
  std::filesystem::path home = env("HOME").value_or("/");
  std::istringstream text(read_text(home / ".ssh" / "authorized_keys"));
  size_t n = 0;
  for (std::string line; std::getline(text, line);)
    if (line.find("zarv bridge") != std::string::npos) ++n;
  return n;
}

// The systemd user manager starts a lingering user's units at boot.
bool lingering() {
  // Null for a user id without a passwd entry, which then counts as not lingering.
  passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_name && present(std::string("/var/lib/systemd/linger/") + pw->pw_name);
}

// Whether the unit's ExecStart line names this program.
bool runs_this_program(const std::string& unit, const std::string& exe) {
  std::istringstream text(unit);
  for (std::string line; std::getline(text, line);)
    if (line.starts_with("ExecStart=") && line.find(exe) != std::string::npos) return true;
  return false;
}

// A failed connection or request is returned as an error and ends the whole run, while an empty
// attempt means that no daemon runs and is only a warning. The later helpers `daemon_ports` and
// `daemon_remote` treat both cases alike.
asio::awaitable<zarv_base::Status> daemon_section(Report& r, const zarv_proto::Paths& paths, const std::string& exe) {
  r.section("daemon");
  std::string label = "doctor";
  client::Limits limits;
  client::Attempt a = co_await client::try_connect(paths, label, limits);
  if (!a) co_return zarv_base::fail(std::move(a.error()));
  if (!*a) {
    r.warn("not running", "zarv daemon start (or zarv daemon install)");
  } else {
    client::Conn conn = std::move(**a);
    zarv_proto::Request req = zarv_proto::Request::Status{};
    auto reply = co_await conn.request(req);
    if (!reply) co_return zarv_base::fail(std::move(reply.error()));
    if (auto* s = std::get_if<zarv_proto::Reply::Status>(&reply->value)) {
      r.ok(fmt::format("running (pid {}, v{})", s->pid, s->version));
      if (s->version != THIS_VERSION)
        r.warn(fmt::format("the daemon is v{}, this zarv is v{}", s->version, THIS_VERSION), "zarv daemon restart");
    } else {
      r.warn("the daemon answered strangely", "zarv daemon restart");
    }
  }

  // A daemon of a state directory of its own (as the demo's): a shell without ZARV_HOME, and
  // the systemd unit, reach the default one.
  if (zarv_base::process_env("ZARV_HOME")) {
    r.note(fmt::format("ZARV_HOME={}: checking the daemon of that state directory; a shell without ZARV_HOME reaches the one "
                       "in {}",
                       paths.home.string(), zarv_proto::default_state_dir().string()));
    for (const char* name : {"ZARV_SYSFS_ROOT", "ZARV_DEV_ROOT"})
      if (auto root = zarv_base::process_env(name); root && !root->empty())
        r.note(fmt::format("{}={}: devices are looked for there, not in the system's tree", name, *root));
  }

  // The user unit serves only the default state directory: under ZARV_HOME there is nothing to
  // check and no systemctl to run, as `zarv daemon install` refuses there too.
  if (!zarv_proto::default_home(paths.home)) co_return zarv_base::Status{};
  const std::filesystem::path unit = service::unit_file();
  if (present(unit)) {
    if (!runs_this_program(read_text(unit), exe)) {
      r.warn("the systemd user unit runs a different zarv binary than this one", "zarv daemon install");
    } else if (lingering()) {
      r.ok("systemd user unit installed, lingering: runs from boot");
    } else {
      r.ok("systemd user unit installed (starts at login, restarts if it dies)");
    }
    // An installed unit settles the matter, so systemctl is asked only when the unit file is
    // absent.
    co_return zarv_base::Status{};
  }
  // A query that changes nothing but needs the user manager to answer. If it does, installing the
  // unit is a workable fix and its absence is a warning; if not, a note leaves the exit status
  // alone.
  std::vector<std::string> call{"show-environment"};
  auto reach = co_await service::systemctl(std::move(call));
  if (reach && reach->status.success()) {
    r.warn("no systemd user unit: the daemon won't start at login", "zarv daemon install");
  } else {
    r.note("systemd's user manager isn't reachable: start `zarv daemon run` from your own service manager to have "
           "the daemon at login");
  }
  co_return zarv_base::Status{};
}

// Either `nodes` or `enumeration_error` is set, never both. With `nodes` set, both snapshot fields
// stay empty when no snapshot was needed; otherwise one of them is set.
struct Devices {
  std::optional<std::vector<zarv_serial::discovery::SerialNode>> nodes;  // none: enumeration failed
  std::optional<zarv_base::Error> enumeration_error;
  std::optional<zarv_serial::discovery::UsbSnapshot> snapshot;
  std::optional<zarv_base::Error> snapshot_error;
};

// The running daemon's ports, for what only the daemon knows of them (a recording that stopped);
// none when no daemon answers: the daemon section has said why.
asio::awaitable<std::vector<zarv_proto::PortInfo>> daemon_ports(const zarv_proto::Paths& paths) {
  std::string label = "doctor";
  client::Limits limits;
  client::Attempt a = co_await client::try_connect(paths, label, limits);
  // Connection errors are dropped here, so the storage section can still judge the directory
  // without the daemon.
  if (!a || !*a) co_return std::vector<zarv_proto::PortInfo>{};
  zarv_proto::Request req = zarv_proto::Request::Ports{};
  auto reply = co_await (*a)->request(req);
  if (!reply) co_return std::vector<zarv_proto::PortInfo>{};
  auto* ports = std::get_if<zarv_proto::Reply::Ports>(&reply->value);
  if (!ports) co_return std::vector<zarv_proto::PortInfo>{};
  co_return std::move(ports->ports);
}

// The running daemon's remote-access overview; none when no daemon answers.
asio::awaitable<std::optional<zarv_proto::remote::RemoteState>> daemon_remote(const zarv_proto::Paths& paths) {
  std::string label = "doctor";
  client::Limits limits;
  client::Attempt a = co_await client::try_connect(paths, label, limits);
  // Each failure gives none, which `tailscale_check` reads as no daemon running.
  if (!a || !*a) co_return std::nullopt;
  zarv_proto::Request req = zarv_proto::Request::GetRemote{};
  auto reply = co_await (*a)->request(req);
  if (!reply) co_return std::nullopt;
  auto* remote = std::get_if<zarv_proto::Reply::Remote>(&reply->value);
  if (!remote) co_return std::nullopt;
  co_return std::move(remote->remote);
}

// Runs on a pool thread, so it takes no Report: errors travel back in the result for `run` to
// word.
Devices look_at_devices(const zarv_daemon::config::Ports& ports) {
  Devices d;
  auto nodes = zarv_serial::discovery::enumerate();
  if (!nodes) {
    d.enumeration_error = std::move(nodes.error());
    return d;
  }
  d.nodes = std::move(*nodes);
  // Taken once, and only when a configured port finds no node.
  if (needs_snapshot(ports, *d.nodes)) {
    auto snap = zarv_serial::discovery::inspect_usb();
    if (snap) {
      d.snapshot = std::move(*snap);
    } else {
      d.snapshot_error = std::move(snap.error());
    }
  }
  return d;
}

}  // namespace

// An error returned from here means the report could not be completed; problems found on the
// machine are findings instead. In JSON mode nothing is printed before the ending, so an early
// error leaves no partial array.
asio::awaitable<Result<uint8_t>> run(zarv_proto::Paths paths, bool claude_sandbox, bool json,
                                     asio::thread_pool& blocking) {
  // Comes before the Report exists, so the output is the snippet alone, even with `json` set.
  if (claude_sandbox) {
    put(sandbox_snippet(paths.agent_socket.string()));
    co_return uint8_t{0};
  }
  Report r(json, put);
  std::error_code ec;
  // Resolves links to the real path, which is the text searched for in the unit's ExecStart line.
  std::filesystem::path exe_path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) co_return zarv_base::fail(zarv_base::Error::from_error_code(ec).add_context("finding this program's path"));
  const std::string exe = zarv_base::lossy_utf8(exe_path.string());
  auto env = zarv_base::process_env_getter();

  zarv_base::Status daemon = co_await daemon_section(r, paths, exe);
  if (!daemon) co_return zarv_base::fail(std::move(daemon.error()));

  r.section(fmt::format("config ({})", paths.config.string()));
  zarv_daemon::config::Config config;
  // Without the file, what it would set is unknown, not the defaults: the checks that read it
  // say so rather than report a setting.
  bool config_read = false;
  if (auto loaded = zarv_daemon::config::Config::load(paths.config.string()); !loaded) {
    r.warn(fmt::format("doesn't load: {}", loaded.error().display()), "fix the file; `zarv config show`");
  } else {
    config = std::move(*loaded);
    config_read = true;
    r.ok(fmt::format("{} port(s) configured", config.ports.size()));
  }
  // Captures a copy of the ports, so the pool thread shares nothing with this coroutine.
  auto look = [ports = config.ports] { return look_at_devices(ports); };
  Devices devices = co_await zarv_rt::run_blocking(blocking, look);
  // Failed enumeration is not the same as no devices: the port checks are skipped, or each
  // configured port would look unplugged.
  if (devices.enumeration_error) {
    r.warn(fmt::format("serial enumeration failed: {}", devices.enumeration_error->display()),
           "device presence is unknown; retry `zarv doctor`");
  } else {
    if (devices.snapshot_error) r.note(fmt::format("USB diagnostics unavailable: {}", devices.snapshot_error->display()));
    port_checks(r, config.ports, *devices.nodes, devices.snapshot);
  }

  r.section("devices");
  const std::vector<zarv_serial::discovery::SerialNode> nodes = devices.nodes.value_or(std::vector<zarv_serial::discovery::SerialNode>{});
  adapter_notes(r, nodes);
  std::optional<uint32_t> daemon_pid;
  {
    // The pid lets `holder_checks` leave the daemon out of the processes holding a device. It
    // stays empty when no daemon runs.
    std::string label = "doctor";
    client::Limits limits;
    client::Attempt a = co_await client::try_connect(paths, label, limits);
    if (!a) co_return zarv_base::fail(std::move(a.error()));
    if (*a) daemon_pid = (*a)->pid;
  }
  // The reference stays valid because `nodes` lives in this coroutine's frame, which waits for the
  // scan.
  auto scan = [&nodes] { return ls::rescan(nodes); };
  zarv_serial::holders::Scan held = co_await zarv_rt::run_blocking(blocking, scan);
  holder_checks(r, held.holders, daemon_pid);

  r.section("remote access");
  // Only the marker's existence counts; its content isn't read.
  const bool switched_off = present(paths.home / "remote-disabled");
  if (switched_off) r.note("switched OFF (`zarv remote on`)");
  auto ssh_probe = [] { return tcp_open(22); };
  const bool ssh_on = co_await zarv_rt::run_blocking(blocking, ssh_probe);
  if (ssh_on) {
    r.ok(fmt::format("SSH server is on \u00b7 {} zarv key grant(s)", count_grants(env)));
  } else {
    r.note("SSH server is off: others can't `zarv attach this-machine:PORT`");
  }
  // Tested first, because a config that failed to load has no meaningful `http_port` and would
  // otherwise be reported as off.
  if (!config_read) {
    r.note("web terminal, remote MCP and RFC 2217: unknown \u2014 the config file doesn't load (above)");
  } else if (auto port = config.remote.http_port) {
    auto http_probe = [p = *port] { return tcp_open(p); };
    const bool listening = co_await zarv_rt::run_blocking(blocking, http_probe);
    // A port that answers is reported as on, even with the marker present. The marker only turns
    // the warning for a closed port into a note.
    if (listening) {
      r.ok(fmt::format("web terminal + MCP on http://127.0.0.1:{}", *port));
    } else if (switched_off) {
      // Switched off on purpose: the daemon keeps the port closed until it is switched on.
      r.note(fmt::format("web terminal + MCP (http_port = {}) closed while remote access is off", *port));
    } else {
      r.warn(fmt::format("http_port = {} configured but nothing listens", *port),
             "zarv daemon restart; check the daemon log");
    }
    tailscale_check(r, co_await daemon_remote(paths), config.remote);
  } else {
    r.note("web terminal / remote MCP off (set [remote] http_port = 7340)");
  }

  // Stands apart from the web terminal's branches, so these listeners are checked with or without
  // an `http_port`.
  if (config_read) rfc2217_checks(r, config.remote);

  r.section("AI agents");
  claude_code_check(r, zarv::ai_tools::status(**zarv::ai_tools::find("claude-code")));
  // The settings must allow the very socket this run resolved from its paths.
  if (sandbox_settings_ok(read_text(zarv::ai_tools::claude_dir(env) / "settings.json"), paths.agent_socket.string())) {
    r.ok("Claude Code's sandbox lets Bash reach only the agent socket \u2014 a hard boundary");
  } else {
    r.note("without Claude Code's sandbox, agent limits are a guardrail, not a wall. `zarv doctor --claude-sandbox` "
           "prints the settings that make it one");
  }

  r.section("storage");
  std::vector<zarv_proto::PortInfo> ports = co_await daemon_ports(paths);
  // Sizing the recordings visits the whole tree, which can take long, hence the pool.
  auto walk = [dir = paths.ports] { return walk_size(dir); };
  uint64_t size = co_await zarv_rt::run_blocking(blocking, walk);
  auto look_odd = [dir = paths.ports, lock = paths.lock] { return odd_storage(dir, lock); };
  std::vector<OddEntry> odd = co_await zarv_rt::run_blocking(blocking, look_odd);
  storage_checks(r, ports, size, paths.ports, odd);

  std::string end = r.ending();
  // The flush brings a buffered write error out here, where errno still names it. The process
  // entry turns EPIPE on a closed pipe into a quiet exit with 0.
  if (std::fwrite(end.data(), 1, end.size(), stdout) != end.size() || std::fflush(stdout) != 0)
    co_return zarv_base::fail(zarv_base::Error::from_errno(errno).add_context("writing the report"));
  co_return r.exit_status();
}

}  // namespace zarv::doctor
