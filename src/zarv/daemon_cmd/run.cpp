/*
 * Runs the daemon in the current process and turns its result into an exit status. When a log file
 * is wanted, output is redirected before logging is set up, so a logger failure ends the run
 * before the daemon coroutine starts. An address already in use counts as success.
 */
#include "zarv/daemon_cmd/daemon_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/log.h"
#include "daemon/main/run.h"

namespace zarv::daemon_cmd {

using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;

DaemonMain built_in_daemon() {
  return [](zarv_proto::Paths paths, boost::asio::thread_pool& blocking) {
    return zarv_daemon::run(std::move(paths), blocking);
  };
}

Status redirect_to_log_file(const zarv_proto::Paths& paths) {
  auto fd = client::open_daemon_log(paths);
  if (!fd) return fail(std::move(fd.error()));
  // Text still buffered belongs to the old output; unflushed, it would come out in the log after
  // the switch.
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(*fd, STDOUT_FILENO) < 0 || ::dup2(*fd, STDERR_FILENO) < 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(*fd);
    return zarv_base::fail_errno_ctx(err, "redirecting output to " + client::daemon_log(paths).string());
  }
  ::close(*fd);
  return {};
}

boost::asio::awaitable<Result<uint8_t>> run_foreground(zarv_proto::Paths paths, bool log_file,
                                                       DaemonMain daemon,
                                                       boost::asio::thread_pool& blocking) {
  if (log_file) {
    if (auto st = redirect_to_log_file(paths); !st) co_return fail(std::move(st.error()));
  }
  std::string why;
  if (!zarv_base::init_logging(std::nullopt, &why))
    co_return fail(ErrorKind::Other, "setting up the daemon's log: " + why);
  // `paths` is moved away here, so anything that needs it has to come earlier.
  Status st = co_await daemon(std::move(paths), blocking);
  if (st) co_return uint8_t{0};
  if (st.error().kind() == ErrorKind::AddrInUse) {
    // Another daemon already serves this state directory: nothing to do.
    std::string line = "zarv: " + st.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    co_return uint8_t{0};
  }
  co_return fail(std::move(st.error()));
}

}  // namespace zarv::daemon_cmd
