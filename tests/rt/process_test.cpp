/*
 * Checks child-process handling against real programs, from one-shot runs that gather output to
 * piped handles, deadlines, cancellation and detached launches. A small helper hands scripts to
 * /bin/sh, and coroutine bodies run on the one thread that run_async drives. Where a child has to
 * be gone, the tests ask the kernel and not the handle, because an exit status alone does not show
 * that no zombie is left. Long-lived children are often `sleep 30` started through exec, so the
 * pid a test holds is the sleep itself and a signal hits it directly.
 */
#include "rt/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "rt_test_util.h"

namespace {
using namespace rt_test;
using namespace std::chrono_literals;
using zarv_rt::Child;
using zarv_rt::RunOptions;
using zarv_rt::SpawnOptions;
using zarv_rt::Stdio;

// The script travels as one argument after -c, so the shell parses it. `$$` in it is the pid of
// the spawned child, and a program started with `exec` keeps that pid.
SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

// True once `pid` is no longer a child of ours: it was reaped (this does not reap it).
bool reaped(pid_t pid) {
  siginfo_t info{};
  // WNOHANG makes a running child answer 0 at once and WNOWAIT leaves a zombie in place, also with
  // 0, so both count as not reaped. Only ECHILD gives true. A pid that was not our child gives
  // ECHILD too, so pass one that came from a spawn.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

TEST(Process, ReportsExitCodeAndSignal) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    struct Case {
      std::string script;
      std::optional<int> code;
      std::optional<int> signal;
      std::string text;
    };
    // The last script signals its own shell, so that case has a signal and no exit code: exactly
    // one of the two optionals is set in each case.
    for (const Case& c : {Case{"exit 0", 0, {}, "exit status 0"}, Case{"exit 3", 3, {}, "exit status 3"},
                          Case{"kill -TERM $$", {}, SIGTERM, "killed by signal 15 (SIGTERM)"}}) {
      auto out = co_await zarv_rt::run_process(sh(c.script));
      CO_ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->status.code, c.code) << c.script;
      EXPECT_EQ(out->status.signal, c.signal) << c.script;
      EXPECT_EQ(out->status.describe(), c.text);
      // An empty optional does not equal 0, so the signal case expects success() to be false.
      EXPECT_EQ(out->status.success(), c.code == 0);
      EXPECT_FALSE(out->status.timed_out);
    }
  });
}

TEST(Process, CapturesOutputAndFeedsInput) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    RunOptions r;
    r.input = "line one\nline two\n";
    // `tr` stops only at end of file, so the `echo` after it runs only once the input was written
    // and the pipe closed.
    auto out = co_await zarv_rt::run_process(sh("tr a-z A-Z; echo err >&2"), r);
    CO_ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "LINE ONE\nLINE TWO\n");
    EXPECT_EQ(out->err, "err\n");
    EXPECT_TRUE(out->status.success());
    // Without input, stdin is /dev/null: cat ends at once.
    SpawnOptions cat_opts;
    cat_opts.argv = {"cat"};
    auto cat = co_await zarv_rt::run_process(cat_opts);
    CO_ASSERT_TRUE(cat.has_value());
    EXPECT_EQ(cat->out, "");
    EXPECT_TRUE(cat->status.success());
  });
}

TEST(Process, ArgumentsReachTheProgramVerbatim) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    SpawnOptions o;
    // printf repeats its format for each remaining argument, so four arguments give four bracket
    // pairs, the empty one giving `[]`. `$HOME;echo x` comes back unexpanded because no shell sits
    // in between.
    o.argv = {"printf", "[%s]", "a b", "$HOME;echo x", "'q'", ""};
    auto out = co_await zarv_rt::run_process(o);
    CO_ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "[a b][$HOME;echo x]['q'][]");
  });
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    ::setenv("ZARV_RT_TEST_DROP", "x", 1);
    // `${NAME-unset}` prints the fallback only for a variable that does not exist; one set to an
    // empty string would print nothing. That tells removal from blanking.
    auto o = sh("echo \"$ZARV_RT_TEST_SET|${ZARV_RT_TEST_DROP-unset}|$(pwd)\"");
    // A value sets the variable and nullopt removes it from what the child would inherit. The
    // value `v=1` shows that an equals sign is fine there.
    o.env = {{"ZARV_RT_TEST_SET", "v=1"}, {"ZARV_RT_TEST_DROP", std::nullopt}};
    o.cwd = "/tmp";
    auto out = co_await zarv_rt::run_process(o);
    CO_ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "v=1|unset|/tmp\n");

    auto bare = sh("echo \"${ZARV_RT_TEST_DROP-unset}\"");
    // The variable is still set in this process and no override names it here, so `unset` can only
    // come from the cleared environment.
    bare.clear_env = true;
    out = co_await zarv_rt::run_process(bare);
    CO_ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "unset\n");
  });
}

TEST(Process, SpawnErrors) {
  asio::io_context io;
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  };
  // Spawning fails synchronously, so the io_context never has to run. The NUL case passes a length
  // of 3, since building the string from a plain literal would stop at `a`.
  for (const Case& c : {Case{{}, "no program to run"}, Case{{""}, "no program to run"},
                        Case{{"zarv-no-such-program-here"}, "cannot run zarv-no-such-program-here"},
                        Case{{"/nonexistent/prog"}, "cannot run /nonexistent/prog"},
                        Case{{"echo", std::string("a\0b", 3)}, "a program argument contains a NUL byte"}}) {
    SpawnOptions o;
    o.argv = c.argv;
    auto child = Child::spawn(io.get_executor(), o);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), c.text);
  }
  SpawnOptions bad_env = sh("true");
  // An equals sign in a name cannot be represented: the entry would become `A=B=c`, which reads as
  // `A` with the value `B=c`.
  bad_env.env = {{"A=B", "c"}};
  EXPECT_FALSE(Child::spawn(io.get_executor(), bad_env).has_value());
}

TEST(Process, PipesAreReadThroughAsio) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto o = sh("read x; echo \"got $x\"");
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    auto child = Child::spawn(ex, o);
    CO_ASSERT_TRUE(child.has_value());
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    CO_ASSERT_TRUE(in && out);
    // stderr was not asked for as a pipe, so there is no stream to take.
    EXPECT_FALSE(child->take_stderr().has_value());
    // The newline completes the script's `read x`, so the child goes on although `in` stays open.
    // The temporary string lives until the whole co_await expression ends, which keeps the buffer
    // valid during the write.
    co_await asio::async_write(*in, asio::buffer(std::string("hello\n")), asio::use_awaitable);
    std::string got;
    // A read into an unbounded string ends only with an error, here eof once the child has closed
    // its end. as_tuple returns that as a value where it would otherwise be thrown.
    auto [ec, n] = co_await asio::async_read(*out, asio::dynamic_buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(got, "got hello\n");
    auto st = co_await child->wait();
    CO_ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->success());
    EXPECT_TRUE(reaped(child->pid()));
  });
}

TEST(Process, NewSessionLeadsItsOwnSession) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Field 6 of /proc/PID/stat is the session id.
    auto o = sh("exec awk '{print $6}' /proc/self/stat");
    // A session leader's session id equals its own pid. awk replaces the shell through exec, so
    // /proc/self/stat describes the very pid that the handle reports.
    o.new_session = true;
    o.out = Stdio::Pipe;
    auto child = Child::spawn(ex, o);
    CO_ASSERT_TRUE(child.has_value());
    std::string got;
    auto out = child->take_stdout();
    co_await asio::async_read(*out, asio::dynamic_buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(got, std::to_string(child->pid()) + "\n");
    auto st = co_await child->wait();
    EXPECT_TRUE(st && st->success());
  });
}

// The acceptance case: a child that ignores SIGTERM is killed at its deadline and reaped.
TEST(Process, ChildIgnoringTermIsKilledAtItsDeadlineAndReaped) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (auto grace : {0ms, 100ms}) {
      // It says when SIGTERM is ignored, so that a slow start cannot make it die of SIGTERM.
      auto o = sh("trap '' TERM; echo ready; exec sleep 30");
      // An ignored signal stays ignored across exec, so `sleep` ignores SIGTERM just as the shell
      // did and only SIGKILL can end it early.
      o.out = Stdio::Pipe;
      auto child = Child::spawn(ex, o);
      CO_ASSERT_TRUE(child.has_value());
      auto out = child->take_stdout();
      std::string line;
      co_await asio::async_read_until(*out, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
      EXPECT_EQ(line, "ready\n");
      auto start = std::chrono::steady_clock::now();
      // With a grace of 100ms the deadline falls at 200ms and SIGKILL is due at about 300ms; with
      // 0ms it is due at the deadline itself.
      auto st = co_await child->wait_until(start + 200ms, grace);
      auto took = std::chrono::steady_clock::now() - start;
      CO_ASSERT_TRUE(st.has_value());
      EXPECT_TRUE(st->timed_out);
      EXPECT_EQ(st->signal, std::optional<int>(SIGKILL));
      // Generous for a slow machine, yet below the 30 seconds that the sleep would take by itself.
      EXPECT_LT(took, 20s);
      EXPECT_TRUE(reaped(child->pid()));
    }
    // One that obeys SIGTERM ends with it during the grace period.
    auto polite = Child::spawn(ex, sh("exec sleep 30"));
    CO_ASSERT_TRUE(polite.has_value());
    // The signal is SIGTERM and not SIGKILL, so the child ended inside the 10-second grace. It is
    // still marked as timed out, because the deadline is what ended it.
    auto st = co_await polite->wait_until(std::chrono::steady_clock::now() + 100ms, 10s);
    CO_ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, std::optional<int>(SIGTERM));
    EXPECT_TRUE(st->timed_out);
    // One that ends in time is not marked.
    auto quick = Child::spawn(ex, sh("exit 4"));
    CO_ASSERT_TRUE(quick.has_value());
    st = co_await quick->wait_until(std::chrono::steady_clock::now() + 10s);
    CO_ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, std::optional<int>(4));
    EXPECT_FALSE(st->timed_out);
  });
}

TEST(Process, RunWithTimeoutKillsTheWholeSession) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    // The shell's background child holds the output pipe open; in a new session the deadline
    // reaches it too.
    auto o = sh("trap '' TERM; sleep 30 & echo started; wait");
    // The background `sleep` inherits the ignored SIGTERM as well, so both processes have to be
    // killed outright.
    o.new_session = true;
    RunOptions r;
    r.timeout = 1500ms;
    auto start = std::chrono::steady_clock::now();
    auto out = co_await zarv_rt::run_process(o, r);
    CO_ASSERT_TRUE(out.has_value());
    // Killing the shell alone would leave the pipe open until the sleep ends at about 30 seconds,
    // and waiting for end of output would break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(out->status.timed_out);
    EXPECT_EQ(out->out, "started\n");
  });
}

TEST(Process, OutputBeyondTheLimitIsDropped) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    RunOptions r;
    r.max_output = 1000;
    // Success matters as much as the size: `head` can exit with 0 only if the other 99000 bytes
    // were still read. A closed pipe would kill it with SIGPIPE, and an unread one would block it
    // once full.
    auto out = co_await zarv_rt::run_process(sh("head -c 100000 /dev/zero"), r);
    CO_ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out.size(), 1000u);
    EXPECT_TRUE(out->truncated);
    EXPECT_TRUE(out->status.success());
  });
}

TEST(Process, DroppedHandleKillsAndReaps) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Declared outside the block because the handle is destroyed there and the pid is needed
    // afterwards.
    pid_t pid;
    {
      auto child = Child::spawn(ex, sh("exec sleep 30"));
      CO_ASSERT_TRUE(child.has_value());
      pid = child->pid();
      EXPECT_FALSE(child->try_wait().has_value());
    }
    // Reaping may finish after the handle's destructor returned, so this polls; each sleep_for
    // also lets the io_context run other handlers.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !reaped(pid) && std::chrono::steady_clock::now() < end;)
      co_await sleep_for(1ms);
    EXPECT_TRUE(reaped(pid));
  });
}

TEST(Process, CancelledWaitLeavesTheChildAlone) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child = Child::spawn(ex, sh("sleep 0.2; exit 5"));
    CO_ASSERT_TRUE(child.has_value());
    Cancellable<zarv_base::Result<zarv_rt::ExitStatus>> w;
    w.start(ex, child->wait());
    co_await settle();
    w.cancel();
    co_await settle();
    EXPECT_TRUE(w.aborted);
    // Code 5 shows that the cancelled wait neither killed the child nor consumed its status.
    auto st = co_await child->wait();
    CO_ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, std::optional<int>(5));
  });
}

// The child starts clean: no descriptor of ours above 2, default signal dispositions, an
// empty signal mask.
TEST(Process, ChildInheritsNoDescriptorsOrSignalState) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  struct sigaction old_usr1 {};
  struct sigaction ignore {};
  // Ignored signals and the blocked mask both pass through fork and exec, so the child would show
  // them unless they are reset for it.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // The mask belongs to this thread, and run_async runs the body on it, so the child is spawned
  // while SIGUSR2 is blocked. Everything is restored only after the run has ended.
  run_async([leaked](asio::any_io_executor) -> asio::awaitable<void> {
    auto out = co_await zarv_rt::run_process(sh("ls /proc/$$/fd; exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));
    CO_ASSERT_TRUE(out.has_value());
    // `ls` writes one name per line into a pipe; the newlines on both sides keep 3 from matching
    // 13.
    EXPECT_EQ(out->out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out->out;
    // Signals 1 to 31 only: the C library keeps its own internal signals (32, 33) ignored
    // in a child it spawns.
    auto mask_of = [&](const std::string& key) {
      // A missing key yields all ones, so the checks below fail instead of passing on absent
      // output. The kernel prints the mask as 16 hex digits with signal n at bit n-1: an ignored
      // signal 10 would give 0x200.
      auto at = out->out.find(key + ":\t");
      return at == std::string::npos ? ~0ull : std::stoull(out->out.substr(at + key.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask_of("SigBlk") & 0x7fffffffull, 0u) << out->out;
    EXPECT_EQ(mask_of("SigIgn") & 0x7fffffffull, 0u) << out->out;
  });
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::close(leaked);
}

TEST(Process, CancelledRunKillsAndReapsTheChild) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pidfile = std::filesystem::temp_directory_path() / ("zarv-rt-" + std::to_string(::getpid()) + ".pid");
    Cancellable<zarv_base::Result<zarv_rt::ProcessOutput>> run;
    // The run gives no pid before it finishes, so the script writes its own to a file, and exec
    // keeps that pid for the sleep.
    run.start(ex, zarv_rt::run_process(sh("echo $$ > '" + pidfile.string() + "'; exec sleep 30")));
    pid_t pid = 0;
    // The shell creates the file before writing to it. Reading a missing or empty file leaves pid
    // at 0, and the loop tries again.
    for (int i = 0; i < 20000 && pid == 0; ++i) {
      co_await sleep_for(1ms);
      std::ifstream f(pidfile);
      f >> pid;
    }
    std::filesystem::remove(pidfile);
    CO_ASSERT_TRUE(pid > 0);
    run.cancel();
    // Completion of the run and reaping of the child are both awaited, so neither has to come
    // first.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !(run.done && reaped(pid)) && std::chrono::steady_clock::now() < end;)
      co_await sleep_for(1ms);
    EXPECT_TRUE(run.aborted);
    EXPECT_TRUE(reaped(pid));
  });
}

}  // namespace

// A detached process leads its own session, reads /dev/null, writes both streams onto the
// given descriptor and is still running after spawn_detached returned (nothing killed it).
TEST(Process, DetachedProcessOwnsItsSessionAndWritesOntoTheDescriptor) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zarv-detached-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::path log = dir / "out.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // `read` fails at once on /dev/null, so `read-something` must not appear. The final sleep keeps
  // the process alive past the return of spawn_detached.
  SpawnOptions o = sh(
      "echo out; echo err >&2; read x && echo read-something; "
      "echo sid $(cut -d' ' -f6 /proc/$$/stat) pid $$; sleep 0.3; echo still-here");
  o.in = Stdio::Pipe;  // ignored: a detached process reads /dev/null
  auto pid = zarv_rt::spawn_detached(o, fd);
  ::close(fd);
  ASSERT_TRUE(pid.has_value()) << pid.error().display();
  EXPECT_EQ(::kill(*pid, 0), 0);
  int status = 0;
  // The test reaps the process itself, which also ensures that all its output is in the log before
  // it is read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Equal sid and pid show a session leader. `still-here` was written after our own descriptor was
  // closed, so the child holds its own copies.
  EXPECT_EQ(text, "out\nerr\nsid " + std::to_string(*pid) + " pid " + std::to_string(*pid) + "\nstill-here\n");
  EXPECT_FALSE(zarv_rt::spawn_detached(sh("true"), -1).has_value());
  std::filesystem::remove_all(dir);
}
