#include "zarv/client/start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "state/state_dir.h"
#include "zarv/service/systemd.h"

namespace zarv::client {

namespace asio = boost::asio;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

Result<int> open_daemon_log(const zarv_proto::Paths& paths) {
  if (auto st = zarv_state::private_dir(paths.logs); !st) return fail(std::move(st.error()));
  std::filesystem::path file = daemon_log(paths);
  // Appended to, never truncated: earlier runs' lines stay.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return zarv_base::fail_errno_ctx(errno, "opening " + file.string());
  return fd;
}

uint64_t daemon_log_size(const zarv_proto::Paths& paths) {
  struct stat st{};
  if (::stat(daemon_log(paths).c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<std::string> start_failure(const zarv_proto::Paths& paths, uint64_t from) {
  // Only the tail a failed start wrote is read, however long the log has grown.
  constexpr uint64_t MOST = 64 * 1024;
  uint64_t size = daemon_log_size(paths);
  if (size <= from) return std::nullopt;
  if (size - from > MOST) from = size - MOST;
  int fd = ::open(daemon_log(paths).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text(size - from, '\0');
  ssize_t got = ::pread(fd, text.data(), text.size(), static_cast<off_t>(from));
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(got));
  constexpr std::string_view PREFIX = "zarv: ";
  std::optional<std::string> last;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // A daemon that found another serving did not fail: one runs.
    if (line.starts_with(PREFIX) && line.substr(PREFIX.size()) != zarv_state::ALREADY_RUNNING)
      last = std::string(line.substr(PREFIX.size()));
    at = end + 1;
  }
  return last;
}

asio::awaitable<Status> start_daemon(zarv_proto::Paths paths, StartOptions opts) {
  if (auto st = zarv_state::check_start(paths); !st) co_return fail(std::move(st.error()));
  if (service::unit_installed(paths)) {
    // The unit's own start keeps systemd's view true; a failed start falls back to spawning.
    std::vector<std::string> call{"start", service::UNIT_NAME};
    auto out = co_await service::systemctl(std::move(call));
    if (!out) co_return fail(std::move(out.error()));
    if (out->status.success()) co_return Status{};
  }
  auto log = open_daemon_log(paths);
  if (!log) co_return fail(std::move(log.error()).add_context("starting the daemon"));
  zarv_rt::SpawnOptions o;
  // Run by its own path rather than the /proc/self/exe link: a process is named after the file
  // it runs, so the daemon is `zarv` (not `exe`) to ps, pgrep and another `zarv ls`.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::canonical(opts.program, ec);
  o.argv = {ec ? opts.program : program.string(), "daemon", "run"};
  auto pid = zarv_rt::spawn_detached(o, *log);
  ::close(*log);
  if (!pid) co_return fail(std::move(pid.error()).add_context("starting the daemon"));
  co_return Status{};
}

asio::awaitable<Result<Conn>> connect(zarv_proto::Paths paths, std::string label, StartOptions opts) {
  auto first = co_await try_connect(paths, label, opts.limits);
  if (!first) co_return fail(std::move(first.error()));
  if (*first) co_return std::move(**first);
  if (auto st = co_await start_daemon(paths, opts); !st) co_return fail(std::move(st.error()));
  for (int i = 0; i < opts.limits.start_attempts; ++i) {
    co_await pause(opts.limits.attempt_pause);
    auto next = co_await try_connect(paths, label, opts.limits);
    if (!next) co_return fail(std::move(next.error()));
    if (*next) co_return std::move(**next);
  }
  co_return fail(did_not_come_up(paths));
}

asio::awaitable<Result<Conn>> connect_to_inner(const Target& target, std::string label, Role role, bool capture,
                                               StartOptions opts) {
  if (target.host) co_return co_await connect_ssh(target, std::move(label), role, capture);
  if (role == Role::Agent) {
    auto a = co_await try_connect_socket(target.paths.agent_socket, std::move(label), opts.limits);
    if (!a) co_return fail(std::move(a.error()));
    if (!*a) co_return fail(ErrorKind::NotFound, "the zarv daemon isn't running (the human can start it: `zarv daemon start`)");
    co_return std::move(**a);
  }
  co_return co_await connect(target.paths, std::move(label), opts);
}

asio::awaitable<Result<Conn>> connect_to(const Target& target, std::string label, Role role) {
  // A named value: g++ 12 destroys a defaulted argument of a coroutine call twice.
  StartOptions opts;
  co_return co_await connect_to_inner(target, std::move(label), role, false, opts);
}

}  // namespace zarv::client
