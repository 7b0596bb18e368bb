/*
 * Starts child processes with posix_spawn and follows them through a pidfd on the Asio reactor, so
 * an exit is awaited like a readable descriptor. start_process prepares environment, descriptors
 * and signal state; Child::spawn wraps the new pid in an Impl that waiting, signalling and reaping
 * go through, while spawn_detached hands back the bare pid. Impl::reap stores the exit status, and
 * once stored it keeps later waits and signals away from the pid. Dropping an unreaped Child kills
 * it. run_process adds tasks that feed input and capture output, and joins them before it reads
 * the captures.
 */
#include "rt/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/fmt.h"
#include "rt/task.h"

extern char** environ;

#ifndef P_PIDFD
// Older C library headers lack this waitid id type; 3 is the kernel's value for it.
#define P_PIDFD 3
#endif

namespace zarv_rt {

using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
using stream_descriptor = asio::posix::stream_descriptor;

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) {
    // Null for a number without a name. Signal 9 reads "killed by signal 9 (SIGKILL)".
    const char* abbrev = ::sigabbrev_np(*signal);
    if (abbrev) return fmt::format("killed by signal {} (SIG{})", *signal, abbrev);
    return fmt::format("killed by signal {}", *signal);
  }
  return "unknown exit status";
}

namespace {

// Closes on destruction unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// A pipe whose two ends are above 2, so that setting up the child's 0, 1 and 2 never
// overwrites one of them (our own 0, 1 or 2 may be closed).
Status make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return zarv_base::fail_errno_ctx(errno, "cannot create a pipe");
  Fd r(p[0]), w(p[1]);
  for (Fd* f : {&r, &w}) {
    if (f->fd < 3) {
      // Picks the lowest free number from 3 up: with our own 0 closed, pipe2 may return 0, which
      // is moved here. On failure r and w still close both ends.
      int moved = ::fcntl(f->fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return zarv_base::fail_errno_ctx(errno, "cannot create a pipe");
      ::close(f->fd);
      f->fd = moved;
    }
  }
  // Both outputs must arrive empty, since a descriptor already held there would be overwritten
  // without being closed.
  read_end.fd = r.release();
  write_end.fd = w.release();
  return {};
}

// Straight system calls: the C library's declarations of these lack C linkage in C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// C strings end at the first NUL, so the system would silently see a shortened argument, path or
// variable.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Collects the exit without blocking; an empty optional means still running. A success consumes
// the exit record, so it can happen once per child, and callers must keep the result.
Result<std::optional<ExitStatus>> reap_pidfd(int pidfd, bool timed_out) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return zarv_base::fail_errno_ctx(errno, "cannot reap child process");
  // With WNOHANG, waitid also returns 0 when nothing has ended; the zeroed si_pid is what tells
  // the two apart.
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus s;
  // For an exit si_status is the exit code; for a child killed by a signal, with or without a core
  // dump, it is the signal number.
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  s.timed_out = timed_out;
  return std::optional<ExitStatus>(s);
}

// Reaps a killed child whose handle is gone, once it has ended.
void reap_in_background(std::shared_ptr<stream_descriptor> pidfd) {
  // The handler's copy of the pointer keeps the pidfd open until the wait completes. A wake
  // without an exit arms it again; a reap error ends the chain.
  pidfd->async_wait(stream_descriptor::wait_read, [pidfd](boost::system::error_code ec) {
    if (ec) return;  // the executor is shutting down
    auto r = reap_pidfd(pidfd->native_handle(), false);
    if (r && !*r) reap_in_background(pidfd);
  });
}

}  // namespace

struct Child::Impl {
  asio::any_io_executor ex;
  pid_t pid = -1;
  // The child leads its own session, so its pid is also its process group id and kill(-pid)
  // reaches the whole group.
  bool group = false;
  bool timed_out = false;
  std::optional<stream_descriptor> pidfd;
  std::optional<stream_descriptor> in, out, err;
  // Set once the child is reaped. From then on the kernel may give the pid to another process, so
  // reap and signal check this first.
  std::optional<ExitStatus> status;

  Result<std::optional<ExitStatus>> reap() {
    if (status) return status;
    auto r = reap_pidfd(pidfd->native_handle(), timed_out);
    if (r && *r) status = **r;
    return r;
  }

  Status signal(int sig) {
    if (status) return {};
    // ESRCH means the target has already ended, which counts as success here and below.
    if (group && ::kill(-pid, sig) < 0 && errno != ESRCH)
      return zarv_base::fail_errno_ctx(errno, fmt::format("cannot signal process group {}", pid));
    if (pidfd_send_signal(pidfd->native_handle(), sig) < 0 && errno != ESRCH)
      return zarv_base::fail_errno_ctx(errno, fmt::format("cannot signal process {}", pid));
    return {};
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The old child moves into a local whose destructor kills and reaps it if it still runs, after
    // the new one has been adopted.
    Child old(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Child::~Child() {
  if (!impl_ || impl_->status || !impl_->pidfd) return;
  (void)impl_->signal(SIGKILL);
  // The kill may not have taken effect yet. If this immediate reap finds nothing, the pidfd
  // outlives the Impl in a background wait, so the destructor never blocks.
  auto r = impl_->reap();
  if (r && *r) return;
  reap_in_background(std::make_shared<stream_descriptor>(std::move(*impl_->pidfd)));
}

pid_t Child::pid() const { return impl_->pid; }

// Ownership passes to the caller; a second take, or a stream that was not a pipe, gives nullopt.
std::optional<stream_descriptor> Child::take_stdin() { return std::exchange(impl_->in, std::nullopt); }
std::optional<stream_descriptor> Child::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<stream_descriptor> Child::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

const std::optional<ExitStatus>& Child::status() const { return impl_->status; }

Status Child::kill(int sig) { return impl_->signal(sig); }

std::optional<ExitStatus> Child::try_wait() {
  auto r = impl_->reap();
  // A failed reap looks the same as a child still running; wait() reports the error.
  if (!r) return std::nullopt;
  return *r;
}

asio::awaitable<Result<ExitStatus>> Child::wait() {
  Impl& im = *impl_;
  for (;;) {
    auto r = im.reap();
    if (!r) co_return fail(r.error());
    if (*r) co_return **r;
    // A pidfd turns readable at exit and stays so, which means an exit between the reap above and
    // this wait is not missed. The loop then reaps it.
    co_await im.pidfd->async_wait(stream_descriptor::wait_read, asio::use_awaitable);
  }
}

// Escalates in steps: with a deadline at 10 s and a grace of 2 s, SIGTERM goes out at 10 s and
// SIGKILL at 12 s. A grace of zero goes straight to SIGKILL.
asio::awaitable<Result<ExitStatus>> Child::wait_until(std::chrono::steady_clock::time_point deadline,
                                                      std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  Impl& im = *impl_;
  asio::steady_timer timer(im.ex);
  // Waits for the exit or the timer: true when the process has ended (and is reaped).
  auto wait_or_timer = [&]() -> asio::awaitable<Result<bool>> {
    for (;;) {
      auto r = im.reap();
      if (!r) co_return fail(r.error());
      if (*r) co_return true;
      // The first side to finish cancels the other; index 0 is the pidfd, 1 the timer.
      auto which = co_await (im.pidfd->async_wait(stream_descriptor::wait_read, asio::use_awaitable) ||
                             timer.async_wait(asio::use_awaitable));
      if (which.index() == 1) {
        // The child may have ended in the same moment as the timer, so one more reap decides;
        // otherwise it would be signalled or marked late needlessly.
        r = im.reap();
        if (!r) co_return fail(r.error());
        co_return r->has_value();
      }
    }
  };
  timer.expires_at(deadline);
  auto ended = co_await wait_or_timer();
  if (!ended) co_return fail(ended.error());
  if (*ended) co_return *im.status;

  // Must be set before the next reap, which copies it into the status. From here even a clean exit
  // with code 0 is reported as timed out.
  im.timed_out = true;
  if (grace.count() > 0) {
    if (auto s = im.signal(SIGTERM); !s) co_return fail(s.error());
    timer.expires_after(grace);
    ended = co_await wait_or_timer();
    if (!ended) co_return fail(ended.error());
    if (*ended) co_return *im.status;
  }
  if (auto s = im.signal(SIGKILL); !s) co_return fail(s.error());
  // SIGKILL cannot be caught or ignored, so this last wait has no time limit.
  co_return co_await wait();
}

namespace {

// Starts the process of `opts` and returns its id; the parent's pipe ends are left in
// `parent_ends`. With `output` >= 0, standard output and error go onto that descriptor
// whatever opts.out and opts.err say.
Result<pid_t> start_process(const SpawnOptions& opts, std::array<Fd, 3>& parent_ends, int output) {
  if (opts.argv.empty()) return fail(ErrorKind::InvalidInput, "no program to run");
  for (const auto& a : opts.argv)
    if (has_nul(a)) return fail(ErrorKind::InvalidInput, "a program argument contains a NUL byte");
  const std::string& program = opts.argv.front();
  if (program.empty()) return fail(ErrorKind::InvalidInput, "no program to run");
  if (opts.cwd && has_nul(*opts.cwd)) return fail(ErrorKind::InvalidInput, "the working directory contains a NUL byte");

  std::vector<std::string> envs;
  // Starts from our own environment unless cleared; each entry of opts.env then replaces its
  // variable, or just removes it when it has no value.
  if (!opts.clear_env)
    for (char** e = environ; e && *e; ++e) envs.emplace_back(*e);
  for (const auto& [key, value] : opts.env) {
    if (key.empty() || key.find('=') != std::string::npos || has_nul(key) || (value && has_nul(*value)))
      return fail(ErrorKind::InvalidInput, fmt::format("invalid environment variable name {:?}", key));
    // The "=" belongs to the match: setting HOME removes "HOME=/root" but leaves "HOMEPAGE=x".
    std::string prefix = key + "=";
    std::erase_if(envs, [&](const std::string& e) { return e.starts_with(prefix); });
    if (value) envs.push_back(prefix + *value);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&fa)) return zarv_base::fail_errno(rc);
  // The guards destroy the spawn objects on each early return below.
  struct FaGuard {
    posix_spawn_file_actions_t* p;
    ~FaGuard() { ::posix_spawn_file_actions_destroy(p); }
  } fa_guard{&fa};
  if (int rc = ::posix_spawnattr_init(&attr)) return zarv_base::fail_errno(rc);
  struct AttrGuard {
    posix_spawnattr_t* p;
    ~AttrGuard() { ::posix_spawnattr_destroy(p); }
  } attr_guard{&attr};

  // These close when the function returns. If the parent kept a write end of the child's output,
  // its reader would never see end of file.
  std::array<Fd, 3> child_ends;
  const std::array<Stdio, 3> modes{opts.in, opts.out, opts.err};
  for (int target = 0; target < 3; ++target) {
    bool child_reads = target == 0;
    int rc = 0;
    if (output >= 0 && target > 0) {
      rc = ::posix_spawn_file_actions_adddup2(&fa, output, target);
      if (rc) return zarv_base::fail_errno_ctx(rc, "cannot prepare the child's standard streams");
      continue;
    }
    switch (modes[target]) {
      case Stdio::Null:
        rc = ::posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        Fd& parent = parent_ends[target];
        Fd& child = child_ends[target];
        // make_pipe takes the read end first, so the order flips: the child reads from 0 and
        // writes to 1 and 2.
        auto made = child_reads ? make_pipe(child, parent) : make_pipe(parent, child);
        if (!made) return fail(made.error());
        rc = ::posix_spawn_file_actions_adddup2(&fa, child.fd, target);
        break;
      }
      case Stdio::Inherit:
        break;
    }
    if (rc) return zarv_base::fail_errno_ctx(rc, "cannot prepare the child's standard streams");
  }
  // File actions run in the order added, so this has to follow the dup2 calls, whose sources it
  // closes in the child.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&fa, 3)) return zarv_base::fail_errno(rc);
  // The directory changes before exec, so a relative program path containing a slash is looked up
  // from opts.cwd.
  if (opts.cwd)
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str())) return zarv_base::fail_errno(rc);

  // Blocked and ignored signals survive exec. The child therefore gets an empty mask and default
  // actions, which also undoes the ignored SIGPIPE set below.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attr, flags);

  // Writing to a child that closed its input then fails with EPIPE instead of killing us. The
  // setting covers the whole process and stays.
  if (opts.in == Stdio::Pipe) ::signal(SIGPIPE, SIG_IGN);

  std::vector<char*> argv;
  // These pointers refer into opts.argv and envs, so neither may change before the spawn call.
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A name without a slash is searched for in this process's PATH, not in one set through
  // opts.env.
  bool search = program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  // posix_spawn returns its error rather than setting errno; a missing program or working
  // directory shows up here too.
  if (rc) return zarv_base::fail_errno_ctx(rc, fmt::format("cannot run {}", program));
  return pid;
}

}  // namespace

// Forces a null input and a new session, so no pipe is made and parent_ends stays empty. No handle
// watches, kills or reaps this child.
Result<pid_t> spawn_detached(const SpawnOptions& opts, int output) {
  if (output < 0) return fail(ErrorKind::InvalidInput, "no descriptor for the output");
  SpawnOptions o = opts;
  o.in = Stdio::Null;
  o.new_session = true;
  std::array<Fd, 3> parent_ends;
  return start_process(o, parent_ends, output);
}

Result<Child> Child::spawn(asio::any_io_executor ex, const SpawnOptions& opts) {
  std::array<Fd, 3> parent_ends;
  auto started = start_process(opts, parent_ends, -1);
  if (!started) return fail(std::move(started.error()));
  pid_t pid = *started;

  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Saved first, because kill and waitpid can overwrite errno.
    int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return zarv_base::fail_errno_ctx(err, fmt::format("cannot watch process {}", pid));
  }

  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->pid = pid;
  impl->group = opts.new_session;
  Fd pidfd_guard(pidfd);
  // Registering a descriptor with the reactor can fail; the handle then kills what it started.
  auto attach = [&](std::optional<stream_descriptor>& to, Fd& fd) -> Status {
    // A stream that is not a pipe has no descriptor, which is no error.
    if (fd.fd < 0) return {};
    boost::system::error_code ec;
    to.emplace(ex);
    to->assign(fd.fd, ec);
    if (ec) {
      to.reset();
      return fail(Error::from_error_code(ec).add_context("cannot watch a child's descriptor"));
    }
    // Given up only once the stream owns it, so exactly one of the two closes the descriptor.
    fd.release();
    return {};
  };
  // The pidfd goes first: without it Child's destructor does nothing, so a failure here has to
  // kill and reap by hand.
  Status attached = attach(impl->pidfd, pidfd_guard);
  if (!attached) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(attached.error());
  }
  Child child(std::move(impl));
  for (int i = 0; i < 3 && attached; ++i)
    attached = attach(i == 0 ? child.impl_->in : i == 1 ? child.impl_->out : child.impl_->err, parent_ends[i]);
  if (!attached) return fail(attached.error());  // dropping `child` kills and reaps it
  return child;
}

namespace {

struct Capture {
  std::string data;
  bool truncated = false;
};

asio::awaitable<void> read_all(stream_descriptor sd, std::shared_ptr<Capture> cap, std::size_t max) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // With max 100, 90 bytes held and 30 read, room is 10: ten bytes are kept and truncated is
    // set. Reading goes on past the limit so that the child does not block on a full pipe.
    std::size_t room = max - std::min(max, cap->data.size());
    if (n > room) cap->truncated = true;
    cap->data.append(buf.data(), std::min(n, room));
  }
}

// Owns both the stream and the data for the whole write; finishing closes the stream, which is the
// child's end of input.
asio::awaitable<void> write_all(stream_descriptor sd, std::string data) {
  // A child that does not read its input is not an error: the write ends with EPIPE.
  co_await asio::async_write(sd, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<Result<ProcessOutput>> run_process(SpawnOptions opts, RunOptions run) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  opts.in = run.input.empty() ? Stdio::Null : Stdio::Pipe;
  // Taken before the spawn, so starting the child counts towards the timeout.
  auto start = std::chrono::steady_clock::now();
  auto child = Child::spawn(ex, opts);
  if (!child) co_return fail(child.error());

  auto out = std::make_shared<Capture>();
  auto err = std::make_shared<Capture>();
  // The readers must run before the wait below: a child that fills an unread pipe would block and
  // never exit.
  TaskHandle out_task = zarv_rt::spawn(ex, read_all(std::move(*child->take_stdout()), out, run.max_output), "child stdout");
  TaskHandle err_task = zarv_rt::spawn(ex, read_all(std::move(*child->take_stderr()), err, run.max_output), "child stderr");
  TaskHandle in_task;
  if (auto in = child->take_stdin()) in_task = zarv_rt::spawn(ex, write_all(std::move(*in), std::move(run.input)), "child stdin");

  // Not `cond ? co_await a : co_await b`: g++ 12 destroys that result twice.
  zarv_base::Result<ExitStatus> status;
  if (run.timeout)
    status = co_await child->wait_until(start + *run.timeout, run.grace);
  else
    status = co_await child->wait();
  if (!status) co_return fail(status.error());

  asio::steady_timer drain(ex);
  drain.expires_after(run.drain_after_exit);
  // A grandchild can hold the pipes open after the child exits, so end of file may not come; the
  // timer bounds the wait for it.
  co_await ((out_task.join() && err_task.join()) || drain.async_wait(asio::use_awaitable));
  for (TaskHandle* t : {&out_task, &err_task, &in_task}) {
    t->abort();
    // Once joined, the readers no longer append to the captures, and the strings can be moved out.
    co_await t->join();
  }

  ProcessOutput result;
  result.status = *status;
  result.out = std::move(out->data);
  result.err = std::move(err->data);
  result.truncated = out->truncated || err->truncated;
  co_return result;
}

// Not a default argument: g++ 12 mishandles defaulted by-value parameters of coroutines.
asio::awaitable<Result<ProcessOutput>> run_process(SpawnOptions opts) {
  return run_process(std::move(opts), RunOptions{});
}

}  // namespace zarv_rt
