// `zarv daemon start|stop|restart|status|reload` and the waits they share: each reports
// success only after seeing the daemon answer on its socket, or, stopped, its process end.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fmt.h"
#include "state/state_dir.h"
#include "zarv/daemon_cmd/daemon_cmd.h"
#include "zarv/ls/age.h"
#include "zarv/service/systemd.h"

namespace zarv::daemon_cmd {

namespace asio = boost::asio;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
using zarv_proto::Reply;

namespace {

// Where this daemon's messages go: the file its standard error is (daemon.log when the command
// line or the service manager started it), or, for one run in the foreground, no file at all.
std::string log_line(const zarv_proto::Paths& paths, uint32_t pid) {
  namespace fs = std::filesystem;
  const std::string log = client::daemon_log(paths).string();
  std::error_code ec;
  fs::path err = fs::read_symlink(fmt::format("/proc/{}/fd/2", pid), ec);
  // Another user's or a vanished process: say where the log would be.
  if (ec || err.empty()) return fmt::format("log: {}\n", log);
  if (err.is_absolute() && fs::is_regular_file(err, ec)) return fmt::format("log: {}\n", err.string());
  return fmt::format("log: none — this daemon runs in the foreground (`zarv daemon run`) and writes to its standard "
                     "error, {}\n",
                     err.string());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

asio::awaitable<Status> wait_down_loop(zarv_proto::Paths paths, client::Limits limits) {
  for (;;) {
    auto a = co_await client::try_connect(paths, "wait", limits);
    if (a && !*a) co_return Status{};
    // Still answering, or failing some other way: neither is "stopped".
    co_await sleep_for(limits.attempt_pause);
  }
}

// The login-time start systemd gives a user's units, and whether they also run from boot.
bool lingering() {
  passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_name) return false;
  struct stat st{};
  return ::stat((std::string("/var/lib/systemd/linger/") + pw->pw_name).c_str(), &st) == 0;
}

uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Whether the process of a pidfd has ended: the descriptor turns readable then.
bool ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r != 0;
}

// A connection the daemon dropped during the greeting: it is going (or failing to start).
bool went_away(const zarv_base::Error& e) {
  return e.os_error() == ECONNRESET || e.os_error() == EPIPE || e.kind() == ErrorKind::BrokenPipe ||
         e.kind() == ErrorKind::UnexpectedEof;
}

asio::awaitable<void> wait_exit_loop(int pidfd, client::Limits limits) {
  while (!ended(pidfd)) co_await sleep_for(limits.attempt_pause);
}

// Waits, within the stop limit, for the daemon's process itself to end. Its socket stops
// answering first, but until its shutdown is done (ports flushed, sessions ended) it holds
// the daemon lock, and a new daemon started meanwhile would find it taken.
asio::awaitable<Status> wait_exit(int pidfd, client::Limits limits) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.stop_wait);
  auto raced = co_await (wait_exit_loop(pidfd, limits) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return Status{};
  co_return fail(ErrorKind::TimedOut, "the daemon did not stop; refusing to report success");
}

}  // namespace

asio::awaitable<Status> wait_up(zarv_proto::Paths paths, client::Limits limits, std::optional<uint64_t> log_from) {
  // A daemon that failed to start said why in its log: that, rather than what its going did to
  // a connection ("Connection reset by peer") or the bare time-out.
  auto failed = [&]() -> std::optional<zarv_base::Error> {
    if (!log_from) return std::nullopt;
    auto why = client::start_failure(paths, *log_from);
    if (!why) return std::nullopt;
    return zarv_base::Error(ErrorKind::Other, fmt::format("the daemon didn't start: {}", *why));
  };
  for (int i = 0; i < limits.start_attempts; ++i) {
    auto a = co_await client::try_connect(paths, "wait", limits);
    if (a && *a) co_return Status{};
    if (auto e = failed()) co_return fail(std::move(*e));
    // A daemon that binds its socket and then fails takes it away again: a connection it
    // reset is no answer yet, and its log will say why.
    if (!a && !(log_from && went_away(a.error()))) co_return fail(std::move(a.error()));
    co_await sleep_for(limits.attempt_pause);
  }
  if (auto e = failed()) co_return fail(std::move(*e));
  co_return fail(client::did_not_come_up(paths));
}

asio::awaitable<Status> wait_down(zarv_proto::Paths paths, client::Limits limits) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.stop_wait);
  auto raced = co_await (wait_down_loop(paths, limits) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return Status{};
  co_return fail(ErrorKind::TimedOut, "the daemon did not stop; refusing to report success");
}

namespace {

// The process of the daemon that answers on the human socket, verified as its socket peer and
// held by a pidfd opened while the peer still held the connection: a signal through it reaches
// the daemon that was checked, or nobody. None when no daemon answers; a pidfd of -1 when it
// ended before it could be held.
struct DaemonProcess {
  pid_t pid = 0;
  int fd = -1;
  DaemonProcess() = default;
  DaemonProcess(pid_t p, int f) : pid(p), fd(f) {}
  DaemonProcess(DaemonProcess&& o) noexcept : pid(o.pid), fd(std::exchange(o.fd, -1)) {}
  DaemonProcess& operator=(DaemonProcess&&) = delete;
  ~DaemonProcess() {
    if (fd >= 0) ::close(fd);
  }
};

asio::awaitable<Result<std::optional<DaemonProcess>>> find_daemon(const zarv_proto::Paths& paths,
                                                                   client::Limits limits) {
  auto a = co_await client::try_connect(paths, "stop", limits);
  if (!a) co_return fail(std::move(a.error()));
  if (!*a) co_return std::nullopt;
  client::Conn& conn = **a;
  if (!conn.peer_pid) co_return fail(ErrorKind::PermissionDenied, "cannot verify the local daemon's process");
  pid_t peer = static_cast<pid_t>(*conn.peer_pid);
  if (peer <= 1 || *conn.peer_pid != conn.pid || peer == ::getpid())
    co_return fail(ErrorKind::PermissionDenied, "refusing to signal an invalid daemon process");
  int fd = pidfd_open(peer);
  int open_err = fd < 0 ? errno : 0;
  a->reset();
  if (fd < 0 && open_err != ESRCH)
    co_return zarv_base::fail_errno_ctx(open_err, fmt::format("signalling the daemon (process {})", peer));
  co_return std::optional<DaemonProcess>(std::in_place, peer, fd);
}

// SIGTERM to the daemon, then the wait for its process to end (within `stop_wait`); one that
// ended before it could be signalled only has to stop answering.
asio::awaitable<Status> end_daemon(const zarv_proto::Paths& paths, const DaemonProcess& d, client::Limits limits) {
  if (d.fd < 0) co_return co_await wait_down(paths, limits);
  int r = pidfd_send_signal(d.fd, SIGTERM);
  int err = errno;
  if (r < 0 && err != ESRCH)
    co_return zarv_base::fail_errno_ctx(err, fmt::format("signalling the daemon (process {})", d.pid));
  co_return co_await wait_exit(d.fd, limits);
}

// A restart that stopped waiting for the old daemon, whose successor is already started.
zarv_base::Error still_shutting_down(pid_t pid, client::Limits limits) {
  return zarv_base::Error(
      ErrorKind::TimedOut,
      fmt::format("the daemon (process {}) is still shutting down after {} s; a new daemon starts as soon as it has "
                  "ended",
                  pid, std::chrono::duration_cast<std::chrono::seconds>(limits.stop_wait).count()));
}

}  // namespace

asio::awaitable<Result<bool>> stop_unmanaged(zarv_proto::Paths paths, client::Limits limits) {
  auto found = co_await find_daemon(paths, limits);
  if (!found) co_return fail(std::move(found.error()));
  if (!*found) co_return false;
  if (auto st = co_await end_daemon(paths, **found, limits); !st) co_return fail(std::move(st.error()));
  co_return true;
}

std::string management_text(const zarv_proto::Paths& paths) {
  if (!service::unit_installed(paths)) return "no systemd user unit";
  return lingering() ? "systemd user unit installed, lingering: runs from boot" : "systemd user unit installed";
}

std::string status_line(const Reply::Status& s, uint64_t now, const std::string& management) {
  uint64_t up = now > s.started ? now - s.started : 0;
  return fmt::format("daemon running · pid {} · v{} · up {} · {} port{} · {}\n", s.pid, s.version, ls::age(up), s.ports,
                     s.ports == 1 ? "" : "s", management);
}

RunResult start(zarv_proto::Paths paths, client::StartOptions opts) {
  auto a = co_await client::try_connect(paths, "start", opts.limits);
  if (!a) co_return fail(std::move(a.error()));
  if (*a) {
    a->reset();
    // The running daemon keeps what it loaded; a file edited since may keep the next one from
    // starting, which is better heard now than at the next restart.
    if (auto st = zarv_state::check_start(paths); !st)
      say("daemon already running; restarting it would fail: " + st.error().display() + "\n");
    else
      say("daemon already running\n");
    co_return uint8_t{0};
  }
  uint64_t log_from = client::daemon_log_size(paths);
  if (auto st = co_await client::start_daemon(paths, opts); !st) co_return fail(std::move(st.error()));
  if (auto st = co_await wait_up(paths, opts.limits, log_from); !st) co_return fail(std::move(st.error()));
  say("daemon started\n");
  co_return uint8_t{0};
}

RunResult stop(zarv_proto::Paths paths, client::StartOptions opts) {
  if (service::unit_installed(paths)) {
    // Its outcome does not matter: what counts is that the daemon stops answering.
    std::vector<std::string> call{"stop", service::UNIT_NAME};
    (void)co_await service::systemctl(std::move(call));
    // A daemon started outside the unit (by hand, or before the unit was installed) is ended
    // too: the person asked for no daemon.
    auto outside = co_await stop_unmanaged(paths, opts.limits);
    if (!outside) co_return fail(std::move(outside.error()));
    if (*outside) say("stopped the daemon that ran outside the systemd unit\n");
    say("daemon stopped (until next login or `zarv daemon start`)\n");
    co_return uint8_t{0};
  }
  auto stopped = co_await stop_unmanaged(paths, opts.limits);
  if (!stopped) co_return fail(std::move(stopped.error()));
  say(*stopped ? "daemon stopped\n" : "daemon not running\n");
  co_return uint8_t{0};
}

RunResult restart(zarv_proto::Paths paths, client::StartOptions opts) {
  // A state the new daemon could not start with leaves the running one in place.
  if (auto st = zarv_state::check_start(paths); !st) co_return fail(std::move(st.error()));
  auto found = co_await find_daemon(paths, opts.limits);
  if (!found) co_return fail(std::move(found.error()));
  uint64_t log_from = client::daemon_log_size(paths);
  if (service::unit_installed(paths)) {
    std::vector<std::string> call{"restart", service::UNIT_NAME};
    auto out = co_await service::systemctl(std::move(call));
    if (!out) co_return fail(std::move(out.error()));
    if (!out->status.success()) co_return fail(ErrorKind::Other, "systemctl restart failed");
    // systemd ended its own daemon before it started the new one: one still running was
    // started outside the unit, and the unit's daemon found it holding the state directory.
    if (*found && (*found)->fd >= 0 && !ended((*found)->fd)) {
      Status ended_outside = co_await end_daemon(paths, **found, opts.limits);
      if (!ended_outside && ended_outside.error().kind() != ErrorKind::TimedOut)
        co_return fail(std::move(ended_outside.error()));
      if (ended_outside)
        say(fmt::format("stopped the daemon that ran outside the systemd unit (process {})\n", (*found)->pid));
      // Started also when that daemon is still shutting down: the unit's waits for it to end.
      log_from = client::daemon_log_size(paths);
      std::vector<std::string> again{"start", service::UNIT_NAME};
      auto started = co_await service::systemctl(std::move(again));
      if (!started) co_return fail(std::move(started.error()));
      if (!started->status.success()) co_return fail(ErrorKind::Other, "systemctl start failed");
      if (!ended_outside) co_return fail(still_shutting_down((*found)->pid, opts.limits));
    }
  } else {
    Status ended_old = Status{};
    if (*found) ended_old = co_await end_daemon(paths, **found, opts.limits);
    if (!ended_old && ended_old.error().kind() != ErrorKind::TimedOut) co_return fail(std::move(ended_old.error()));
    // Started also when the old daemon is still shutting down: the new one waits for it to
    // end, so a restart that stops waiting never leaves the machine without a daemon.
    if (auto st = co_await client::start_daemon(paths, opts); !st) co_return fail(std::move(st.error()));
    if (!ended_old) co_return fail(still_shutting_down((*found)->pid, opts.limits));
  }
  if (auto st = co_await wait_up(paths, opts.limits, log_from); !st) co_return fail(std::move(st.error()));
  say("daemon restarted\n");
  co_return uint8_t{0};
}

RunResult status(zarv_proto::Paths paths, client::StartOptions opts) {
  std::string management = management_text(paths);
  auto a = co_await client::try_connect(paths, "status", opts.limits);
  if (!a) co_return fail(std::move(a.error()));
  if (!*a) {
    say(fmt::format("daemon not running ({})\n", management));
    co_return uint8_t{1};
  }
  zarv_proto::Request ask = zarv_proto::Request::Status{};
  auto reply = co_await (*a)->request(ask);
  if (!reply) co_return fail(std::move(reply.error()));
  auto* s = std::get_if<Reply::Status>(&reply->value);
  if (!s) co_return fail(ErrorKind::InvalidData, "unexpected reply: " + reply->debug());
  say(status_line(*s, unix_now(), management) + log_line(paths, s->pid));
  co_return uint8_t{0};
}

RunResult reload(zarv_proto::Paths paths, client::StartOptions opts) {
  auto a = co_await client::try_connect(paths, "reload", opts.limits);
  if (!a) co_return fail(std::move(a.error()));
  if (!*a) {
    say("daemon not running; the config is read when it starts\n");
    co_return uint8_t{0};
  }
  zarv_proto::Request ask = zarv_proto::Request::Reload{};
  auto reply = co_await (*a)->request(ask);
  if (!reply) co_return fail(std::move(reply.error()));
  if (std::holds_alternative<Reply::Ok>(reply->value)) {
    say("config reloaded\n");
    co_return uint8_t{0};
  }
  if (auto* e = std::get_if<Reply::Error>(&reply->value)) co_return fail(ErrorKind::Other, e->message);
  co_return fail(ErrorKind::InvalidData, "unexpected reply: " + reply->debug());
}

}  // namespace zarv::daemon_cmd
