#pragma once
// Child processes: spawned with an argument vector (never through a shell), optional pipes
// read and written through Asio, reaped through a pidfd (no SIGCHLD handler involved).
//
//   zarv_rt::SpawnOptions o;
//   o.argv = {"ssh", "-o", "BatchMode=yes", host, "true"};
//   zarv_rt::RunOptions r;
//   r.timeout = std::chrono::seconds(20);
//   auto out = co_await zarv_rt::run_process(o, r);
//   if (out && out->status.success()) ...
//
// A Child that is dropped before it was reaped kills its process (SIGKILL, to the whole
// process group when it runs in a new session) and reaps it in the background on the
// executor it was spawned with, so no zombie is left while that executor runs.
//
// Spawning with a stdin pipe sets SIGPIPE to ignored in this process, so that writing to a
// child that has exited fails with EPIPE instead of killing us. Children start with default
// signal dispositions and an empty signal mask, and inherit no descriptor above 2.
//
// All use is on the io thread of the executor given to spawn().
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"

namespace zarv_rt {
namespace asio = boost::asio;

enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe to this process (take_stdin/take_stdout/take_stderr)
  Inherit,  // this process's own descriptor
};

struct SpawnOptions {
  // argv[0] is the program; one without a "/" is looked up in PATH.
  std::vector<std::string> argv;
  // Working directory; ours when unset.
  std::optional<std::string> cwd;
  // Start from an empty environment instead of ours.
  bool clear_env = false;
  // Applied in order: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Run in a new session (setsid): no controlling terminal, its own process group. Signals
  // from kill() and the deadline then reach the whole group.
  bool new_session = false;
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
  bool timed_out = false;     // it was killed because it passed its deadline
  bool success() const { return code && *code == 0; }
  // "exit status 3", "killed by signal 9 (Killed)".
  std::string describe() const;
};

class Child {
 public:
  // Starts the process. Errors: the program cannot be found or run (the OS error), bad
  // arguments (empty argv, a NUL byte in a string).
  static zarv_base::Result<Child> spawn(asio::any_io_executor ex, const SpawnOptions& opts);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // The parent's ends of the pipes asked for (nullopt when not asked or already taken).
  // Dropping the stdin end closes the child's input.
  std::optional<asio::posix::stream_descriptor> take_stdin();
  std::optional<asio::posix::stream_descriptor> take_stdout();
  std::optional<asio::posix::stream_descriptor> take_stderr();

  // Waits for the process to end and reaps it. Cancel-safe: a cancelled wait() throws
  // system_error(operation_aborted) and the process stays as it was. One wait at a time.
  asio::awaitable<zarv_base::Result<ExitStatus>> wait();
  // Like wait(), but at `deadline` the process is signalled: SIGTERM first when `grace` is
  // positive, then SIGKILL `grace` later (at once when `grace` is zero); it is then reaped
  // and its status carries timed_out.
  asio::awaitable<zarv_base::Result<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline,
                                                            std::chrono::milliseconds grace = {});
  // Reaps the process if it has ended, without waiting.
  std::optional<ExitStatus> try_wait();
  // The status once reaped.
  const std::optional<ExitStatus>& status() const;
  // Sends `sig` (to the group in a new session). No-op success once reaped.
  zarv_base::Status kill(int sig);

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a process that outlives this one: a new session (no controlling terminal),
// standard input from /dev/null, standard output and error onto `output` (the caller keeps
// its own copy and closes it). It is never killed or reaped here; returns its process id.
zarv_base::Result<pid_t> spawn_detached(const SpawnOptions& opts, int output);

struct RunOptions {
  // After this the process is killed (see Child::wait_until); none when unset.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds grace{0};
  // Written to the child's stdin, which is then closed; stdin is /dev/null when empty.
  std::string input;
  // Output beyond this many bytes per stream is read and dropped (`truncated` is set).
  std::size_t max_output = 16 * 1024 * 1024;
  // How long, after the process ended, its pipes are still read (a descendant may keep them
  // open).
  std::chrono::milliseconds drain_after_exit{1000};
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool truncated = false;
};

// Runs a process to its end, capturing stdout and stderr (opts.out and opts.err are made
// pipes; opts.in follows RunOptions::input). Cancelling it kills and reaps the process.
asio::awaitable<zarv_base::Result<ProcessOutput>> run_process(SpawnOptions opts, RunOptions run);
asio::awaitable<zarv_base::Result<ProcessOutput>> run_process(SpawnOptions opts);

}  // namespace zarv_rt
