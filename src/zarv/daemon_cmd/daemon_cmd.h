#pragma once
// `zarv daemon run`: route the output, install the logger, hand the process to the daemon.
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.h"
#include "proto/paths.h"
#include "proto/reply.h"
#include "zarv/client/start.h"

namespace zarv::daemon_cmd {

// The daemon's start-up and main loop on the program's runtime (its tasks on the calling io
// context, blocking work on the pool); returns when it has shut down or failed to start.
// A failure of kind AddrInUse means another daemon holds the lock.
using DaemonMain = std::function<boost::asio::awaitable<zarv_base::Status>(
    zarv_proto::Paths, boost::asio::thread_pool& blocking)>;

// The daemon built into this program.
DaemonMain built_in_daemon();

// Appends standard output and standard error to `daemon.log` in the logs directory (created
// private with its missing parents). Nothing is redirected on failure.
zarv_base::Status redirect_to_log_file(const zarv_proto::Paths& paths);

// The body of `zarv daemon run [--log-file]`. Status 0 also when a daemon already runs (its
// message is printed on standard error).
boost::asio::awaitable<zarv_base::Result<uint8_t>> run_foreground(zarv_proto::Paths paths,
                                                                  bool log_file,
                                                                  DaemonMain daemon,
                                                                  boost::asio::thread_pool& blocking);

// Waits until the local daemon answers: attempts `start_attempts` times, `attempt_pause`
// apart; a failing attempt ends the wait at once. With `log_from` (the size of daemon.log
// before the daemon was started), a daemon that failed to start is reported in its own words
// ("the daemon didn't start: …"), and a connection it reset while going is no failure yet.
boost::asio::awaitable<zarv_base::Status> wait_up(zarv_proto::Paths paths, client::Limits limits = {},
                                                  std::optional<uint64_t> log_from = std::nullopt);
// Waits until no daemon answers, failing after `stop_wait` ("the daemon did not stop;
// refusing to report success"); failing attempts are retried meanwhile.
boost::asio::awaitable<zarv_base::Status> wait_down(zarv_proto::Paths paths, client::Limits limits = {});
// Stops a daemon that no service manager runs: true when one ran and its process has ended
// (within `stop_wait`: until then it holds the daemon lock), false when none ran. It signals
// only the verified socket peer.
boost::asio::awaitable<zarv_base::Result<bool>> stop_unmanaged(zarv_proto::Paths paths,
                                                               client::Limits limits = {});

// The bodies of `zarv daemon start|stop|restart|status|reload`; output on standard output.
using RunResult = boost::asio::awaitable<zarv_base::Result<uint8_t>>;
// `zarv daemon install [--at-boot]` and `uninstall`: the systemd user unit.
RunResult install(zarv_proto::Paths paths, bool at_boot, client::StartOptions opts = {});
RunResult uninstall(zarv_proto::Paths paths, client::StartOptions opts = {});
RunResult start(zarv_proto::Paths paths, client::StartOptions opts = {});
RunResult stop(zarv_proto::Paths paths, client::StartOptions opts = {});
RunResult restart(zarv_proto::Paths paths, client::StartOptions opts = {});
RunResult status(zarv_proto::Paths paths, client::StartOptions opts = {});
RunResult reload(zarv_proto::Paths paths, client::StartOptions opts = {});

// Who manages the daemon, as `status` says it.
std::string management_text(const zarv_proto::Paths& paths);
// The status line of a running daemon (newline included), `now` in seconds since the epoch.
std::string status_line(const zarv_proto::Reply::Status& s, uint64_t now, const std::string& management);

}  // namespace zarv::daemon_cmd
