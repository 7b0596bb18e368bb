#pragma once
// Reaching the local daemon as a person does: starting it when it is not running.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "proto/paths.h"
#include "zarv/client/conn.h"

namespace zarv::client {

// What the auto-start runs, and its limits; tests replace them.
struct StartOptions {
  // Started as `PROGRAM daemon run` when no systemd user unit is installed.
  std::string program = "/proc/self/exe";
  Limits limits;
};

// Opens daemon.log in the logs directory for appending (mode 0600; the missing directories
// created 0700). Returns the descriptor (close-on-exec).
zarv_base::Result<int> open_daemon_log(const zarv_proto::Paths& paths);

// The size of daemon.log now (0 when it is missing): where the lines of a daemon started next
// begin.
uint64_t daemon_log_size(const zarv_proto::Paths& paths);

// Why a daemon started when daemon.log had `from` bytes could not start, in its own words: the
// last line it wrote there that the program's error line begins with ("zarv: "), without that
// prefix. None while it said nothing of the kind; "the zarv daemon is already running" is no
// failure (another daemon serves).
std::optional<std::string> start_failure(const zarv_proto::Paths& paths, uint64_t from);

// Asks the daemon to start (after `zarv_state::check_start`: files a daemon could not start
// with are refused before one is started) and returns at once: `systemctl --user start zarv.service` when the
// unit is installed and that succeeds, else `PROGRAM daemon run` detached (its own session,
// input from /dev/null, both outputs appended to daemon.log).
boost::asio::awaitable<zarv_base::Status> start_daemon(zarv_proto::Paths paths, StartOptions opts = {});

// The human socket, starting the daemon when nobody answers: one attempt, the start, then
// up to `start_attempts` more, `attempt_pause` apart.
boost::asio::awaitable<zarv_base::Result<Conn>> connect(zarv_proto::Paths paths, std::string label,
                                                        StartOptions opts = {});

// The connection of a command: over ssh when the target has a host, else the agent socket
// (never starting anything) or the human socket (connect). `capture` keeps ssh's error
// output for the error text instead of leaving it on the terminal.
boost::asio::awaitable<zarv_base::Result<Conn>> connect_to_inner(const Target& target, std::string label, Role role,
                                                                 bool capture, StartOptions opts = {});
boost::asio::awaitable<zarv_base::Result<Conn>> connect_to(const Target& target, std::string label, Role role);

// The ssh way (ssh.cpp), and the program it runs: $ZARV_SSH or "ssh".
std::string ssh_program();
boost::asio::awaitable<zarv_base::Result<Conn>> connect_ssh(const Target& target, std::string label, Role role,
                                                            bool capture);

}  // namespace zarv::client
