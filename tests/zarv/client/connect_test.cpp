#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proto/frame.h"
#include "support/temp_dir.h"
#include "zarv/client/start.h"
#include "zarv/client/remote.h"
#include "zarv/daemon_cmd/daemon_cmd.h"
#include "zarv/over_ssh.h"
#include "test_paths.h"

// The stand-in daemon and ssh.
#define FAKE_DAEMON ZARV_TOOLS_DIR "/fake_daemon.py"
#define FAKE_SSH ZARV_TOOLS_DIR "/fake_ssh.py"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarv::client::Attempt;
using zarv::client::Conn;
using zarv::client::Limits;

// Short limits: the designed ones are 5 s and 100 × 50 ms.
Limits quick() {
  Limits l;
  l.greeting = 1500ms;  // a Python stand-in on a loaded machine still answers within it
  // With the pause below, the waits between attempts add up to about 20 × 20 ms = 0.4 s, so tests
  // that expect failure end soon.
  l.start_attempts = 20;
  l.attempt_pause = 20ms;
  l.stop_wait = 600ms;
  return l;
}

// One io context for the whole test program: connections made in one call are used and
// dropped in later ones.
asio::io_context& io() {
  // As the program does: a write to a daemon that just went away is an error, not the end.
  static const auto ignored = ::signal(SIGPIPE, SIG_IGN);
  (void)ignored;
  static asio::io_context ctx;
  return ctx;
}

// Steps the context one handler at a time until this task is done. Running it until it has no work
// could hang, because a connection kept from an earlier call may still have reads pending.
template <class T>
T run(asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  // A coroutine lambda reaches its captures through the closure object, so `body` must be a local
  // that lives until the loop ends. The task comes in as a parameter and is therefore kept in the
  // coroutine's own frame.
  auto body = [&](asio::awaitable<T> t) -> asio::awaitable<void> { out.emplace(co_await std::move(t)); };
  asio::co_spawn(io(), body(std::move(task)), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  while (!done) {
    // Out of work once means stopped until restarted.
    if (io().stopped()) io().restart();
    io().run_one();
  }
  // An exception from the coroutine surfaces here, in the calling test; `out` holds a value only
  // when there was none.
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Lets background work (reaping, draining) run until `done` holds (30 s at most: a safety net).
template <class F>
bool settle_until(F done) {
  for (auto end = std::chrono::steady_clock::now() + 30s; !done() && std::chrono::steady_clock::now() < end;) {
    if (io().stopped()) io().restart();
    // Runs just the handlers that are ready and doesn't block, so `done` is looked at again about
    // every 10 ms even when nothing happens.
    io().poll();
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A file that doesn't exist yet reads as an empty string, which is why wait_for_line can start
// before its writer has created the file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until the file at `p` holds at least one whole line (30 s at most: a safety net).
bool wait_for_line(const std::filesystem::path& p) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (read_file(p).ends_with('\n')) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A private temporary directory (short, for socket paths) holding a state directory.
struct Dir {
  zarv_test::TempDir tmp{"zct", "/tmp"};
  // Initialised from `tmp`, so it must stay declared after it.
  std::filesystem::path path = tmp.path();
  zarv_proto::Paths paths;
  Dir() {
    paths = zarv_proto::Paths::under(path / "state");
    std::filesystem::create_directories(paths.human_socket.parent_path());
    std::filesystem::create_directories(paths.agent_socket.parent_path());
  }
};

// A stand-in daemon started by the test (and only ever signalled by it or its checks).
struct Fake {
  pid_t pid = -1;
  Fake(const std::filesystem::path& socket, const std::string& mode, const std::string& record = "",
       std::vector<std::string> prefix = {}) {
    // The prefix comes before the interpreter, so a command such as setpriv can change the user
    // and then exec Python under the same pid.
    std::vector<std::string> argv = prefix;
    for (std::string a : {std::string("/usr/bin/python3"), std::string(FAKE_DAEMON), socket.string(), mode}) argv.push_back(a);
    if (!record.empty()) argv.push_back(record);
    // The child says through this pipe that it listens. Close-on-exec keeps the original
    // descriptors out of the daemon, while the copy that dup2 puts on descriptor 1 lacks that flag
    // and survives the exec.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a crashed test
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(ready[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    // "ready" comes once it listens.
    pollfd p{ready[0], POLLIN, 0};
    char c;
    // Reads byte by byte up to the newline. It also stops after 20 s of silence or at end of file,
    // which comes if the child exits early, because the parent has closed its own copy of the
    // write end.
    while (::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(ready[0]);
  }
  ~Fake() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// An Attempt ends in one of three ways: an error, a success without a connection because nobody
// listens, or a success with one. Turning them into one string lets a table list them side by
// side. A connection made here is dropped on return.
std::string attempt_error(const zarv_proto::Paths& paths, Limits l = quick()) {
  Attempt a = run(zarv::client::try_connect(paths, "test", l));
  if (a) return *a ? "connected" : "not running";
  return a.error().display();
}

TEST(Connect, GreetingAndIdentityChecks) {
  struct Case {
    std::string mode;
    std::string result;
  } cases[] = {
      {"welcome", "connected"},
      {"data-first", "connected"},  // a data frame before the welcome is skipped
      {"proto2", "the daemon speaks protocol 2, but this client requires 1; update Zarv and reconnect"},
      {"pid0", "the daemon reported an invalid process ID"},
      {"otherpid", "the daemon's reported process ID does not match its socket peer"},
      {"error", "go away"},
      {"ok", "unexpected greeting from the daemon: " + zarv_proto::Reply(zarv_proto::Reply::Ok{}).debug()},
      {"close", "the daemon closed the connection"},
      {"silent", "the local daemon did not complete its greeting within 5 seconds: deadline has elapsed"},
  };
  // The silent case waits out the 1.5 s of quick(), while the message it expects carries the
  // designed 5 seconds in its text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new directory and daemon for each case, so no socket file from the case before can answer.
    Dir d;
    Fake f(d.paths.human_socket, c.mode);
    EXPECT_EQ(attempt_error(d.paths), c.result);
  }
}

TEST(Connect, NobodyListeningIsNotRunningAndOtherFailuresAreErrors) {
  Dir d;
  EXPECT_EQ(attempt_error(d.paths), "not running");  // no socket file
  {
    // A socket file left behind by a dead daemon: refused.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, d.paths.human_socket.c_str());
    // bind creates the file and closing the descriptor doesn't remove it, so the next attempt
    // finds a path with nobody behind it.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
  }
  EXPECT_EQ(attempt_error(d.paths), "not running");
  // A Unix socket address on Linux has 108 bytes for the path, so a directory name of 120
  // characters can't fit.
  zarv_proto::Paths long_paths = zarv_proto::Paths::under(d.path / std::string(120, 'x'));
  // rfind from position 0 tests for a prefix. What follows it is the reason for the failure, which
  // the test leaves open.
  EXPECT_EQ(attempt_error(long_paths).rfind("connecting to " + long_paths.human_socket.string() + ": ", 0), 0u)
      << attempt_error(long_paths);
}

TEST(Connect, ASocketOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the stand-in as another user";
  Dir d;
  // The daemon will run as user 65534 and has to pass through these directories and create its
  // socket and record in them.
  std::filesystem::permissions(d.path, std::filesystem::perms::all);
  for (auto dir : {d.path / "state", d.path / "state/run", d.paths.human_socket.parent_path()})
    std::filesystem::permissions(dir, std::filesystem::perms::all);
  std::filesystem::path record = d.path / "record";
  Fake f(d.paths.human_socket, "welcome", record.string(),
         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(attempt_error(d.paths), "the daemon socket belongs to another user");
  // The record comes from another process, so it may not be there yet when the client has already
  // given up.
  ASSERT_TRUE(wait_for_line(record));
  EXPECT_EQ(read_file(record), "0\n");
}

// `PROGRAM daemon run` started by connect, its output in daemon.log.
std::string write_program(const Dir& d, const std::string& body) {
  std::filesystem::path p = d.path / "program";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable and run. Its echo shows in the log which arguments it was given.
  std::ofstream(p) << "#!/bin/sh\necho \"started with $*\"\n" << body << "\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p.string();
}

TEST(Connect, AutoStartRunsTheProgramDetachedAndWaitsForIt) {
  Dir d;
  zarv::client::StartOptions o;
  o.limits = quick();
  // 400 pauses of 20 ms allow about 8 s in place of 0.4 s.
  o.limits.start_attempts = 400;  // a Python start on a busy machine
  // With exec, Python takes the shell's place and pid. The process that was put in its own session
  // is then the same one that listens and reports its pid, as the getsid check below needs.
  o.program = write_program(d, "exec python3 " + std::string(FAKE_DAEMON) + " " + d.paths.human_socket.string() + " welcome");
  auto conn = run(zarv::client::connect(d.paths, "test", o));
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  pid_t daemon = static_cast<pid_t>(conn->pid);
  EXPECT_GT(daemon, 0);
  EXPECT_EQ(::getsid(daemon), daemon);  // its own session
  std::filesystem::path log = d.paths.logs / "daemon.log";
  EXPECT_EQ(read_file(log), "started with daemon run\nready\n");
  EXPECT_EQ(std::filesystem::status(log).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(d.paths.logs).permissions(), std::filesystem::perms::owner_all);

  // Stopping it: signalled, and the wait sees it gone.
  auto stopped = run(zarv::daemon_cmd::stop_unmanaged(d.paths, quick()));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(attempt_error(d.paths), "not running");
  // With nobody listening a stop is still a success; the value false says there was nothing to
  // stop.
  auto again = run(zarv::daemon_cmd::stop_unmanaged(d.paths, quick()));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST(Connect, ADaemonThatNeverBindsGivesUpWithTheLogPath) {
  Dir d;
  zarv::client::StartOptions o;
  o.limits = quick();
  // The program runs but leaves without listening, so the attempts run out. Its log has only the
  // "started with" line and no `zarv: ` line to quote, hence the general message with the path.
  o.program = write_program(d, "exit 0");
  auto conn = run(zarv::client::connect(d.paths, "test", o));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().display(), "the daemon didn't come up; see " + (d.paths.logs / "daemon.log").string());
  // Waiting on its own must give up in the same words as connect, so that both point to the log.
  auto up = run(zarv::daemon_cmd::wait_up(d.paths, quick()));
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().display(), conn.error().display());
  // A program that cannot be run at all.
  o.program = (d.path / "missing").string();
  conn = run(zarv::client::connect(d.paths, "test", o));
  ASSERT_FALSE(conn.has_value());
  // This time the start itself failed, so the error speaks of that and not of the log.
  EXPECT_EQ(conn.error().display().rfind("starting the daemon: ", 0), 0u) << conn.error().display();
}

// A daemon that could not start said why in its log: the wait reports that, not its own time-out
// (or what the daemon's going did to a connection).
TEST(Connect, ADaemonThatFailsToStartIsReportedInItsOwnWords) {
  Dir d;
  zarv::client::StartOptions o;
  o.limits = quick();
  // An earlier daemon's failure in the log is not this one's.
  std::filesystem::create_directories(d.paths.logs);
  std::ofstream(d.paths.logs / "daemon.log") << "zarv: an old failure\n";
  // Taken before the start, this size marks where the new daemon's output begins. wait_up gets it
  // as `from`, so the old failure lies before the part that counts.
  uint64_t from = zarv::client::daemon_log_size(d.paths);
  o.program = write_program(d, "echo 'zarv: the ports directory is unusable' >&2; exit 2");
  ASSERT_TRUE(run(zarv::client::start_daemon(d.paths, o)).has_value());
  auto up = run(zarv::daemon_cmd::wait_up(d.paths, o.limits, from));
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().display(), "the daemon didn't start: the ports directory is unusable");
  // From 0 the log holds both failures, and the later one is reported, without its `zarv: `
  // prefix.
  EXPECT_EQ(zarv::client::start_failure(d.paths, 0), "the ports directory is unusable");
  uint64_t end = zarv::client::daemon_log_size(d.paths);
  // Nothing was written after `end`, so there is no failure to find. The next check uses the same
  // offset, so it sees only the line added in between.
  EXPECT_EQ(zarv::client::start_failure(d.paths, end), std::nullopt);
  // One that found another daemon serving did not fail.
  std::ofstream(d.paths.logs / "daemon.log", std::ios::app) << "zarv: the zarv daemon is already running\n";
  EXPECT_EQ(zarv::client::start_failure(d.paths, end), std::nullopt);
}

TEST(Connect, TheAgentRoleNeverStartsTheDaemon) {
  Dir d;
  zarv::client::StartOptions o;
  o.limits = quick();
  // If this program ever ran it would leave a file behind, which makes an unwanted start visible.
  o.program = write_program(d, "touch " + (d.path / "ran").string());
  auto conn = run(zarv::client::connect_to_inner(zarv::client::Target{d.paths, std::nullopt}, "a",
                                                 zarv::client::Role::Agent, false, o));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().display(), "the zarv daemon isn't running (the human can start it: `zarv daemon start`)");
  // A program started in the background would need a moment to create its file; checking at once
  // could miss it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(d.path / "ran"));
  EXPECT_FALSE(std::filesystem::exists(d.paths.logs));
  // With the daemon up, the agent socket is the one used.
  Fake f(d.paths.agent_socket, "welcome");
  conn = run(zarv::client::connect_to_inner(zarv::client::Target{d.paths, std::nullopt}, "a",
                                            zarv::client::Role::Agent, false, o));
  EXPECT_TRUE(conn.has_value());
}

TEST(Connect, WaitDownFailsWhileTheDaemonKeepsAnswering) {
  Dir d;
  Fake f(d.paths.human_socket, "welcome");
  // Taken after the Fake is up, so its start doesn't count towards the wait measured below.
  auto started = std::chrono::steady_clock::now();
  auto down = run(zarv::daemon_cmd::wait_down(d.paths, quick()));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().display(), "the daemon did not stop; refusing to report success");
  EXPECT_GE(std::chrono::steady_clock::now() - started, quick().stop_wait);
}

// A daemon whose socket peer is this very test process must never be signalled.
TEST(Connect, StopRefusesToSignalItsOwnProcess) {
  Dir d;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, d.paths.human_socket.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  // The test answers the client itself, so the kernel names this process as the socket's peer.
  std::thread server([s] {
    int c = ::accept(s, nullptr, nullptr);
    char buf[4096];
    (void)::read(c, buf, sizeof buf);  // the hello
    // The welcome gives the same pid as the socket peer. The identity check therefore passes, and
    // the stop gets as far as deciding whether to signal.
    auto welcome = zarv_proto::encode_json_frame(
        zarv_proto::Reply(zarv_proto::Reply::Welcome{1, "9", static_cast<uint32_t>(::getpid())}).to_json());
    (void)::write(c, welcome->data(), welcome->size());
    // Holds the connection open until the client closes it, so the refusal can't come from a lost
    // connection.
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  });
  auto r = run(zarv::daemon_cmd::stop_unmanaged(d.paths, quick()));
  // The thread ends once the client's side is closed; a connection kept after the refusal would
  // hang the test here.
  server.join();
  ::close(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "refusing to signal an invalid daemon process");
}

// ssh stand-in: records its arguments, runs `bridge` as socat to a stand-in daemon.
struct FakeSsh {
  // The settings travel in environment variables, which belong to the whole process, so two of
  // these can't be in use at once. It has to exist before the connection is made, as ZARV_SSH
  // names the program to run in place of ssh.
  Dir& d;
  std::filesystem::path log;
  explicit FakeSsh(Dir& dir, const std::string& mode = "") : d(dir), log(dir.path / "ssh.log") {
    std::filesystem::path wrapper = d.path / "ssh";
    std::ofstream(wrapper) << "#!/bin/sh\nexec python3 " << FAKE_SSH << " \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    ::setenv("ZARV_SSH", wrapper.c_str(), 1);
    ::setenv("FAKE_SSH_LOG", log.c_str(), 1);
    ::setenv("FAKE_SSH_SOCKET", (d.path / "remote.sock").c_str(), 1);
    ::setenv("FAKE_SSH_MODE", mode.c_str(), 1);
  }
  ~FakeSsh() {
    ::unsetenv("ZARV_SSH");
    ::unsetenv("FAKE_SSH_MODE");
  }
};

zarv_base::Result<Conn> over_ssh(Dir& d, std::string host, bool capture,
                                 zarv::client::Role role = zarv::client::Role::Human) {
  // No StartOptions are passed, so the default limits apply here and not those of quick().
  return run(zarv::client::connect_to_inner(zarv::client::Target{d.paths, std::move(host)}, "t", role, capture));
}

TEST(Ssh, BridgeArgumentsAndGreetingOverPipes) {
  Dir d;
  FakeSsh ssh(d);
  // Over ssh there is no socket peer to compare the welcome's pid with.
  Fake f(d.path / "remote.sock", "otherpid");
  auto conn = over_ssh(d, "me@bench", false, zarv::client::Role::Agent);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  EXPECT_EQ(conn->pid, static_cast<uint32_t>(f.pid + 100000));
  EXPECT_FALSE(conn->peer_pid);
  auto reply = run(conn->request(zarv_proto::Request::Status{}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->tag(), "status");
  // The user id keeps the control sockets of different users apart, and %C is left for ssh to fill
  // in for each connection.
  std::string control = "ControlPath=/tmp/zarv-" + std::to_string(::geteuid()) + "/%C";
  // The log holds the arguments as a list, compared whole, so a changed option or order shows up
  // here. `--` ends ssh's options, and the remote command is a single argument whose $HOME and
  // $PATH the remote shell expands.
  EXPECT_EQ(read_file(ssh.log),
            "[\"-T\", \"-o\", \"ServerAliveInterval=5\", \"-o\", \"ServerAliveCountMax=3\", \"-o\", "
            "\"ControlMaster=auto\", \"-o\", \"" + control + "\", \"-o\", \"ControlPersist=60\", \"--\", "
            "\"me@bench\", \"PATH=\\\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\\\" zarv bridge "
            "--role agent\"]\n");
  // Dropping the Conn kills ssh.
  pid_t ssh_pid = conn->child->pid();
  conn = zarv_base::fail(zarv_base::ErrorKind::Other, "dropped");
  // Signal 0 only asks whether the pid exists. A dead child that hasn't been reaped still counts,
  // so the context has to run until the client has collected it.
  EXPECT_TRUE(settle_until([&] { return ::kill(ssh_pid, 0) != 0; }));
}

TEST(Ssh, AMachineFromRemotesTomlAndBadDestinations) {
  Dir d;
  FakeSsh ssh(d);
  // The table name is the host a user types, `ssh` is the real destination and `zarv` the program
  // to run there. The extra key `other` must not be an error.
  std::ofstream(d.paths.config.parent_path() / "remotes.toml")
      << "[remotes.bench]\nssh = \"pi@10.0.0.7\"\nzarv = \"/opt/my zarv/zarv\"\nother = 1\n";
  Fake f(d.path / "remote.sock", "welcome");
  auto conn = over_ssh(d, "bench", false);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  // The configured path is quoted because it holds a space, and it goes without the PATH setting
  // that comes before the default command.
  EXPECT_NE(read_file(ssh.log).find("\"--\", \"pi@10.0.0.7\", \"'/opt/my zarv/zarv' bridge --role human\"]"),
            std::string::npos)
      << read_file(ssh.log);
  // A leading dash, which ssh could take for an option, a space and a shell character all get the
  // same message.
  for (std::string bad : {"-oProxyCommand=x", "a b", "", "h;rm"}) {
    auto c = over_ssh(d, bad, false);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().display(), "SSH destination must be a host alias, hostname, IP address, or user@host");
  }
  // Opening the file again empties it first, so only this entry without `ssh` is left. That is an
  // error; `bench` isn't then tried as a plain host name.
  std::ofstream(d.paths.config.parent_path() / "remotes.toml") << "[remotes.bench]\nzarv = \"/x\"\n";
  auto c = over_ssh(d, "bench", false);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display().rfind("remotes.toml: ", 0), 0u) << c.error().display();
  EXPECT_NE(c.error().display().find("missing field `ssh`"), std::string::npos) << c.error().display();
}

TEST(Ssh, FailuresNameTheHostAndWhatSshSaid) {
  Dir d;
  {
    FakeSsh ssh(d, "denied");
    // With capture on, what ssh said becomes the reason in the error. Without it, as in the second
    // call, the client reports only that the connection closed.
    auto captured = over_ssh(d, "bench", true);
    ASSERT_FALSE(captured.has_value());
    EXPECT_EQ(captured.error().display(), "talking to zarv on bench over ssh: Permission denied (publickey).");
    auto shown = over_ssh(d, "bench", false);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().display(), "talking to zarv on bench over ssh: the daemon closed the connection");
  }
  ::setenv("ZARV_SSH", (d.path / "no-such-ssh").c_str(), 1);
  // The FakeSsh went with its block and cleared ZARV_SSH, so the variable is set anew and must
  // stay set during this call.
  auto missing = over_ssh(d, "bench", true);
  ::unsetenv("ZARV_SSH");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display().rfind("running " + (d.path / "no-such-ssh").string() + ": ", 0), 0u)
      << missing.error().display();
}

TEST(Ssh, HostArgumentsAndQuoting) {
  using V = std::vector<std::string>;
  struct Case {
    V in, out;
  } cases[] = {
      {{"--host", "h", "daemon", "status"}, {"daemon", "status"}},
      {{"--host=h", "ls", "--all"}, {"ls", "--all"}},
      {{"log", "x", "--", "--host", "h", "--host=h"}, {"log", "x", "--", "--host", "h", "--host=h"}},
      {{"exec", "p", "--host"}, {"exec", "p"}},
  };
  // `--host` goes together with the word after it, if there is one, and `--host=h` goes alone.
  // From `--` on all words are kept, since they no longer belong to zarv's own options.
  for (const Case& c : cases) EXPECT_EQ(zarv::without_host(c.in), c.out);
  // A single quote can't stand inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again. quote_words quotes plain words too, while shell_quote below
  // leaves them bare.
  EXPECT_EQ(zarv::client::quote_words({"a", "it's", "", "$x"}), "'a' 'it'\\''s' '' '$x'");
  EXPECT_EQ(zarv_daemon::remote::shell_quote("/usr/local/bin/zarv"), "/usr/local/bin/zarv");
  EXPECT_EQ(zarv_daemon::remote::shell_quote("/a b/it's"), "'/a b/it'\\''s'");
}

TEST(Status, LineAndUptime) {
  struct Case {
    uint64_t up;
    uint64_t ports;
    std::string line;
  } cases[] = {
      {59, 0, "daemon running · pid 7 · v1.2 · up 59s · 0 ports · m\n"},
      {60, 1, "daemon running · pid 7 · v1.2 · up 1m · 1 port · m\n"},
      {3599, 2, "daemon running · pid 7 · v1.2 · up 59m · 2 ports · m\n"},
      {3600, 1, "daemon running · pid 7 · v1.2 · up 1h 0m · 1 port · m\n"},
      {86399, 1, "daemon running · pid 7 · v1.2 · up 23h 59m · 1 port · m\n"},
      {86400, 1, "daemon running · pid 7 · v1.2 · up 1d 0h · 1 port · m\n"},
  };
  // The values lie on both sides of each change of unit, and fractions are cut off: 3599 s is 59m,
  // 3600 s is 1h 0m, and 86399 s is still 23h 59m.
  for (const Case& c : cases) {
    zarv_proto::Reply::Status s{"1.2", 7, 1000, c.ports};
    EXPECT_EQ(zarv::daemon_cmd::status_line(s, 1000 + c.up, "m"), c.line);
  }
  // A clock behind the start time shows no negative age.
  EXPECT_EQ(zarv::daemon_cmd::status_line({"1.2", 7, 1000, 0}, 10, "m"), "daemon running · pid 7 · v1.2 · up 0s · 0 ports · m\n");
}

}  // namespace
