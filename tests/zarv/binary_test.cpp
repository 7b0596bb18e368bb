// The built `zarv` binary end to end: exit statuses, which stream gets what, help and
// version, and the failure report of commands that cannot run in this build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process.h"
#include "support/temp_dir.h"
#include "test_paths.h"

namespace {

using zarv_cli_test::ProcessResult;
using zarv_test::TempDir;

const std::string ZARV = ZARV_BINARY_DIR "/src/zarv/zarv";

class Binary : public testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args, zarv_cli_test::ProcessOptions opts = {}) {
    args.insert(args.begin(), ZARV);
    opts.env.emplace("ZARV_HOME", home_.path().string());
    opts.env.emplace("ZARV_AGENT", std::nullopt);
    return zarv_cli_test::run_process(args, opts);
  }
  TempDir home_{"zcli", "/tmp"};  // short: the daemon's sockets live under it
};

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;  // exact, or a prefix when ending in "*"
  std::string err;  // the same
};

void expect_text(const std::string& got, const std::string& want) {
  if (!want.empty() && want.back() == '*')
    EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << got;
  else
    EXPECT_EQ(got, want);
}

TEST_F(Binary, StatusesAndStreams) {
  const std::vector<Case> cases = {
      {{"--version"}, 0, "zarv 1.1.2\n", ""},
      {{"-V"}, 0, "zarv 1.1.2\n", ""},
      {{"--help"}, 0, "Serial console broker*", ""},
      {{"help", "tail"}, 0, "The last lines of a port*", ""},
      {{"tail", "--help"}, 0, "The last lines of a port*", ""},
      // Usage errors: the parser's message and the usage on standard error, status 2.
      {{"ls", "--version"}, 2, "", "error: *"},
      {{"tail", "gw", "--max-bytes", "4294967296"}, 2, "", "error: --max-bytes: '4294967296'*"},
      {{"tail", "gw", "--json", "--bogus"}, 2, "", "error: *"},
      {{"send", "gw", "--line", "ls", "--ctrl", "c"}, 2, "", "error: *"},
      {{"yield", "gw"}, 2, "", "error: *"},
      // A group alone prints its help as an error.
      {{"config"}, 2, "", "Name ports and bind them to devices\nUsage: zarv config*"},
      {{"daemon"}, 2, "", "Run or manage the daemon\nUsage: zarv daemon*"},
      {{"remote"}, 2, "", "Remote access*"},
      // A command that fails reports it in the command's report form.
      {{"remote", "token", "ci", "--role", "admin"}, 2, "", "zarv: role must be owner, viewer, or agent\n"},
      // A failed command under --json reports its error as JSON.
      {{"agents", "connect", "vim", "--json"}, 2,
       "{\"error\":\"no agent `vim`; known: claude-code, codex, claude-desktop, cursor, vscode, windsurf, gemini, "
       "opencode, zed\"}\n",
       ""},
      // The dispatcher's own refusals.
      {{"uart", "extra"}, 2, "", "zarv: unknown command `uart extra` (see `zarv --help`)\n"},
      {{"send", "gw", "--json"}, 2, "{\"error\":\"give one of --line, --raw, --ctrl\"}\n", ""},
      {{"log", "--all", "uart"}, 2, "", "zarv: cannot combine a port name with --all\n"},
      {{"--host", "h", "remote", "add", "lab", "--ssh", "x"}, 2, "",
       "zarv: `zarv remote add` configures local SSH targets in your remotes.toml and does not accept --host\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    expect_text(r.out, c.out);
    expect_text(r.err, c.err);
  }
}

// The writes' help ends with what each of their exit statuses means, the denied and the
// pending write among them.
TEST_F(Binary, WriteHelpSaysWhatTheExitStatusesMean) {
  for (std::string word : {"exec", "send", "reset"}) {
    SCOPED_TRACE(word);
    ProcessResult r = run({word, "--help"});
    ASSERT_EQ(r.status, 0);
    std::string tail = r.out.substr(std::min(r.out.find("\nExit status:\n"), r.out.size()));
    for (const char* said : {"\n  0  done", "\n  3  denied, nothing was written: by the policy, by the port's mode, or by a person\n",
                             "\n  4  pending: no person has answered yet; the ticket stays open until the time printed",
                             "`zarv approvals`", "\n  6  written whole; a person interrupted it",
                             "\n  7  cut: part of", "\n  8  written whole"})
      EXPECT_NE(tail.find(said), std::string::npos) << said << "\n" << r.out;
  }
}

TEST_F(Binary, HelpListsCommandsInOrderWithoutBridge) {
  ProcessResult r = run({"--help"});
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> words;
  size_t at = r.out.find("Subcommands:\n");
  ASSERT_NE(at, std::string::npos);
  for (at += 13; at < r.out.size() && r.out.compare(at, 2, "  ") == 0;) {
    size_t end = r.out.find('\n', at);
    std::string line = r.out.substr(at + 2, end - at - 2);
    words.push_back(line.substr(0, line.find(' ')));
    at = end + 1;
  }
  const std::vector<std::string> expected = {
      "ls",    "attach", "log",       "tail", "read",   "search", "wait",  "timeline", "exec",   "send",
      "reset", "skill",  "skills", "approvals", "mode", "freeze", "thaw",   "who",   "audit",    "yield",  "agents",
      "mcp",   "unstick", "config",   "daemon", "remote", "doctor", "help"};
  EXPECT_EQ(words, expected);
  EXPECT_EQ(r.out.find("bridge"), std::string::npos);
  // The hidden command still parses and has its own help.
  ProcessResult b = run({"bridge", "--help"});
  EXPECT_EQ(b.status, 0);
  EXPECT_NE(b.out.find("The far end of an SSH connection"), std::string::npos);
}

TEST_F(Binary, DaemonRunWithABrokenConfigurationStopsAtStart) {
  {
    std::ofstream cfg(home_ / "config.toml");
    cfg << "[ports.gw]\nbaud = \"fast\"\n";
  }
  ProcessResult r = run({"daemon", "run"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("zarv: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("config.toml"), std::string::npos) << r.err;
}

TEST_F(Binary, ClosedOutputPipeIsNotFatal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  zarv_cli_test::ProcessOptions opts;
  opts.stdout_fd = fds[1];
  ProcessResult r = run({"--help"}, opts);
  ::close(fds[1]);
  // Writing to the closed pipe fails quietly instead of killing the process with SIGPIPE.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
