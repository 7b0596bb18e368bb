// exec transactions against real shells on pseudo-terminals: bash behind socat, and the
// board simulator's shell. The output comes back without the echo and the marker line, with
// the command's exit status.
#include <signal.h>
#include <sys/wait.h>

#include "fixtures/board_sim.h"
#include "harness.h"

namespace actor_test {
namespace {

using PS = zarv_proto::PortState;
using zarv_daemon::actor::Ack;
using zarv_daemon::actor::TxnKind;
using zarv_daemon::actor::TxnReply;
using zarv_daemon::actor::TxnRequest;
using zarv_proto::control::Context;
using zarv_proto::control::TxnResult;
using zarv_proto::control::TxnStatus;

// bash on a pseudo-terminal that socat offers at `link`.
class SocatBash {
 public:
  // Forks a child that becomes socat, then holds the parent until the link shows up. Nothing is
  // thrown if it never does, so the caller has to check that the path exists before using it.
  explicit SocatBash(const std::string& link) {
    pid_ = ::fork();
    // The environment is set in the child only, leaving the test process unchanged. If execlp
    // returns, socat could not be started, and _exit ends the child without running the exit
    // handlers and stdio flushes inherited from the test runner.
    if (pid_ == 0) {
      ::setenv("PS1", "root@board:~# ", 1);
      ::setenv("TERM", "dumb", 1);
      ::unsetenv("PROMPT_COMMAND");
      std::string pty = "PTY,link=" + link + ",raw,echo=0";
      ::execlp("socat", "socat", pty.c_str(), "EXEC:bash --norc --noprofile -i,pty,setsid,ctty,stderr",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls every 10 ms for at most 30 s, since socat creates the link some time after the fork.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !std::filesystem::exists(link) && std::chrono::steady_clock::now() < end;)
      ::usleep(10000);
  }
  // Stops socat and reaps it, so no zombie outlives the test. The guard matters after a failed
  // fork: kill with pid -1 would signal every process the user may signal.
  ~SocatBash() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Submits one command and suspends until its reply arrives. The reply half moves into the request
// while the result half stays here to be awaited.
asio::awaitable<std::optional<TxnResult>> exec(Harness& h, const std::string& command) {
  auto [reply, result] = TxnReply::make();
  TxnKind kind = TxnKind::Exec{command, std::chrono::seconds(10), 65536, true};
  auto r = std::make_unique<TxnRequest>(
      TxnRequest{std::nullopt, "human", "human", std::move(kind), std::move(reply), false, true, nullptr});
  ActorMsg::Submit m{std::move(r)};
  h.send(std::move(m));
  auto out = co_await result.recv();
  co_return out;
}

// Brings the console to a fresh prompt so that its context is known.
asio::awaitable<void> poke(Harness& h, Context want) {
  // Each round sends a carriage return and allows 500 ms for the context to change, so the waits
  // for it add up to about 10 s. Running out of rounds is not reported here; the caller checks the
  // context afterwards.
  for (int i = 0; i < 20 && h.status().context != want; ++i) {
    auto [done, acked] = Ack::make();
    h.send(ActorMsg::HumanInput{"\r", std::move(done)});
    co_await acked.recv();
    co_await until([&] { return h.status().context == want; }, 500ms);
  }
}

// Runs the same checks against whichever shell the caller has attached, so the actor must be
// spawned and given its device first.
void shell_cases(Harness& h, Context want_context) {
  run_test(h.io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    co_await poke(h, Context::Linux);
    EXPECT_EQ(h.status().context, Context::Linux);
    {
      const std::string cmd1 = "echo hello; echo world";
      auto r = co_await exec(h, cmd1);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->status, TxnStatus::Done) << r->reason.value_or("");
      EXPECT_EQ(r->output, "hello\nworld\n");
      EXPECT_EQ(r->exit_code, 0);
      EXPECT_EQ(r->context, want_context);
      CO_ASSERT_TRUE(r->prompt);
      EXPECT_NE(r->prompt->find("# "), std::string::npos);
      EXPECT_TRUE(r->cursor_start && r->cursor_end && *r->cursor_end > *r->cursor_start);
    }
    {
      // A failing command is still a completed transaction: the status stays Done and only the
      // exit code tells of the failure.
      const std::string cmd2 = "false";
      auto r = co_await exec(h, cmd2);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->status, TxnStatus::Done);
      EXPECT_EQ(r->output, "");
      EXPECT_EQ(r->exit_code, 1);
    }
    {
      // The exit runs in a child sh, so the console shell survives. The trailing semicolon and
      // spaces check that such an ending neither breaks the transaction nor hides the 3.
      const std::string cmd3 = "sh -c 'exit 3';  ";
      auto r = co_await exec(h, cmd3);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->status, TxnStatus::Done);
      EXPECT_EQ(r->exit_code, 3);
    }
    // The comma after the 1 is part of the search text, so an exit code such as 10 or 127 cannot
    // match.
    bool journaled = false;
    for (const auto& e : h.events())
      if (e.kind == "txn" && e.detail && e.detail->find("\"payload\":\"false\"") != std::string::npos &&
          e.detail->find("\"exit_code\":1,") != std::string::npos)
        journaled = true;
    EXPECT_TRUE(journaled);
    EXPECT_TRUE(co_await h.stop());
  });
}

TEST(ActorExec, BashBehindSocat) {
  Harness h;
  std::string link = h.dir.path() + "/bash-tty";
  // Declared after the harness, so it is destroyed first and socat is gone before the harness
  // goes.
  SocatBash bash(link);
  ASSERT_TRUE(std::filesystem::exists(link));
  h.spawn(h.settings());
  h.device(link);
  shell_cases(h, Context::Linux);
}

TEST(ActorExec, BoardSimulatorShell) {
  Harness h;
  std::string link = h.dir.path() + "/sim-tty";
  zarv_fixtures::BoardSim board({"--link", link, "--start", "shell", "--line-delay", "0"});
  ASSERT_TRUE(board.ok());
  h.spawn(h.settings());
  h.device(link);
  shell_cases(h, Context::Linux);
}

// The test plays the board through the pty master, which lets it withhold a prompt and decide when
// time passes.
TEST(ActorExec, AConsoleThatNeverShowsAPromptTimesOut) {
  Harness h;
  zarv_fixtures::Pty pty;
  h.spawn(h.settings());
  h.device(pty.slave());
  run_test(h.io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    auto [reply, result] = TxnReply::make();
    TxnKind kind = TxnKind::Exec{"dmesg", std::chrono::milliseconds(1500), 65536, true};
    auto r = std::make_unique<TxnRequest>(
        TxnRequest{std::nullopt, "human", "human", std::move(kind), std::move(reply), false, true, nullptr});
    ActorMsg::Submit m{std::move(r)};
    h.send(std::move(m));
    co_await until([&] { return drain(pty.master()).find("dmesg") != std::string::npos; });
    // The first line imitates the terminal's echo and must be missing from the output. The last
    // has no newline, so the partial line must be kept too.
    write_all(pty.master(), "dmesg\r\nsome output\r\nmore but no prompt");
    // The clock may move only once all the text is recorded; otherwise the timeout could fire with
    // part of the output still unread.
    EXPECT_TRUE(co_await until([&] { return h.recorded().ends_with("more but no prompt"); }));
    h.clock->advance(1500ms);
    auto out = co_await result.recv();
    CO_ASSERT_TRUE(out);
    EXPECT_EQ(out->status, TxnStatus::Timeout);
    // The 6 bytes are the five letters of dmesg plus one line terminator.
    EXPECT_EQ(out->reason, "timed out waiting for output; the command was written whole (6 bytes) and may still be running");
    EXPECT_EQ(out->output, "some output\nmore but no prompt");
    EXPECT_FALSE(out->exit_code);
    EXPECT_GE(out->elapsed_ms, 1400u);
    EXPECT_TRUE(co_await h.stop());
  });
}

TEST(ActorExec, AtALoginPromptExecNeedsLogin) {
  Harness h;
  zarv_fixtures::Pty pty;
  h.spawn(h.settings());
  h.device(pty.slave());
  run_test(h.io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    write_all(pty.master(), "\r\nzboard login: ");
    EXPECT_TRUE(co_await until([&] { return h.status().context == Context::Login; }));
    const std::string cmd4 = "id";
      auto r = co_await exec(h, cmd4);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TxnStatus::NeedsLogin);
    EXPECT_EQ(r->reason, "the console is at a login prompt: ask the human with request_secret, or have them log in");
    // The next keystroke is the first the board reads: the command was never written.
    {
      auto [done, acked] = Ack::make();
      h.send(ActorMsg::HumanInput{"m", std::move(done)});
      EXPECT_TRUE(co_await acked.recv());
    }
    // Had the command been sent, its "id" would come before the "m" and the comparison would fail.
    EXPECT_EQ(co_await read_through(pty.master(), "m"), "m");
    EXPECT_TRUE(co_await h.stop());
  });
}

}  // namespace
}  // namespace actor_test
