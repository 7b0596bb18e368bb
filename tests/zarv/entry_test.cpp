// What the entry decides from a parsed command line alone: JSON mode, the command's name, the
// dispatcher's own checks, and the one-line failure report.
#include <gtest/gtest.h>

#include <thread>

#include "zarv/cli.h"
#include "zarv/dispatch.h"
#include "zarv/entry.h"

namespace {

// Puts the program name in front, as in a real argv, so the cases list only what follows `zarv`. A
// refused line is recorded as a failure that does not stop the test, and a default `Cli` is
// returned: the remaining cases still run, and the early return keeps `std::get<zarv::Cli>` from
// throwing on the other alternative.
zarv::Cli parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "zarv");
  auto r = zarv::parse_command_line(args);
  if (auto* e = std::get_if<zarv::ParseExit>(&r)) {
    ADD_FAILURE() << "refused: " << e->err;
    return {};
  }
  return std::get<zarv::Cli>(r);
}

// The place of the switch matters for `exec`: before the command's first word it belongs to zarv,
// after it to the command being run, so `exec gw --json ls` is JSON and `exec gw ls --json` is
// not. `agents` takes it on either side of its subcommand. A bare port name followed by `--json`
// still parses, but does not turn JSON mode on.
TEST(JsonMode, FollowsTheCommandsJsonSwitch) {
  struct Case {
    std::vector<std::string> args;
    bool json;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"ls"}, false},
      {{"ls", "--json"}, true},
      {{"tail", "gw", "--json"}, true},
      {{"read", "gw", "--since", "start", "--json"}, true},
      {{"search", "gw", "x", "--json"}, true},
      {{"wait", "gw", "x", "--json"}, true},
      {{"timeline", "--json"}, true},
      {{"exec", "gw", "--json", "ls"}, true},
      {{"exec", "gw", "ls", "--json"}, false},  // the command's own word
      {{"send", "gw", "--json"}, true},
      {{"reset", "gw", "--json"}, true},
      {{"skill", "gw", "--json"}, true},
      {{"unstick", "--json"}, true},
      {{"doctor", "--json"}, true},
      {{"agents"}, false},
      {{"agents", "--json"}, true},
      {{"agents", "connect", "x", "--json"}, true},
      {{"agents", "--json", "disconnect", "x"}, true},
      {{"agents", "disconnect", "x"}, false},
      {{"gw", "--json"}, false},
      {{"attach", "gw"}, false},
      {{"daemon", "run"}, false},
      {{"mcp"}, false},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, since all the rows share one assertion line.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(zarv::json_mode(parsed(c.args)), c.json);
  }
}

// The name can be one that was not typed: an empty line counts as `ls` and a lone port name as
// `attach`. Commands in a group keep both words, but arguments are dropped, so `agents disconnect
// x` gives `agents disconnect`.
TEST(CommandName, NamesWhatWasTyped) {
  EXPECT_EQ(zarv::command_name(parsed({})), "ls");
  EXPECT_EQ(zarv::command_name(parsed({"gw"})), "attach");
  EXPECT_EQ(zarv::command_name(parsed({"tail", "gw"})), "tail");
  EXPECT_EQ(zarv::command_name(parsed({"daemon", "reload"})), "daemon reload");
  EXPECT_EQ(zarv::command_name(parsed({"remote", "on"})), "remote on");
  EXPECT_EQ(zarv::command_name(parsed({"config", "show"})), "config show");
  EXPECT_EQ(zarv::command_name(parsed({"agents"})), "agents");
  EXPECT_EQ(zarv::command_name(parsed({"agents", "disconnect", "x"})), "agents disconnect");
}

TEST(BlockingThreads, TheDaemonGetsAFullPoolEveryOtherCommandTwoThreads) {
  // Asio's own default: two per core.
  const size_t full = std::thread::hardware_concurrency() == 0 ? 2 : 2 * std::thread::hardware_concurrency();
  struct Case {
    std::vector<std::string> args;
    size_t threads;
  };
  const std::vector<Case> cases = {
      {{"daemon", "run"}, full},
      {{"daemon", "run", "--log-file"}, full},
      // Started, the daemon is a `daemon run` process of its own.
      {{"daemon", "start"}, 2},
      {{"daemon", "status"}, 2},
      {{}, 2},
      {{"ls"}, 2},
      {{"log", "uart", "-f"}, 2},
      {{"doctor"}, 2},
      {{"gw"}, 2},
      // On another machine: here only ssh runs.
      {{"--host", "h", "daemon", "run"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(zarv::blocking_threads(parsed(c.args)), c.threads);
  }
}

TEST(Precheck, RefusesBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: no error
  };
  // The rows hold the full message, so a change of wording fails here too. The suggestion keeps
  // the rest of the line as typed: `tial board` becomes `zarv tail board`, with only the first
  // word replaced. With `--host`, the bare `log` passes, while `send` without an input switch is
  // still refused on this side.
  const std::vector<Case> cases = {
      {{"uart"}, ""},
      {{"uart", "extra"}, "unknown command `uart extra` (see `zarv --help`)"},
      {{"--host", "h", "uart", "-n", "5"}, "unknown command `uart -n 5` (see `zarv --help`)"},
      // A first word close to a command is taken for it mistyped.
      {{"tial", "board"}, "unknown command `tial board` — did you mean `zarv tail board`? (see `zarv --help`)"},
      {{"deamon", "status"}, "unknown command `deamon status` — did you mean `zarv daemon status`? (see `zarv --help`)"},
      // Only a line that runs is suggested: `zarv daemon status now` does not.
      {{"stauts", "now"}, "unknown command `stauts now` (see `zarv --help`)"},
      {{"stauts", "--json"}, "unknown command `stauts --json` (see `zarv --help`)"},
      // However far: a word is not taken for any command.
      {{"xyzzy", "now"}, "unknown command `xyzzy now` (see `zarv --help`)"},
      {{"send", "uart"}, "give one of --line, --raw, --ctrl"},
      {{"send", "uart", "--raw", "x"}, ""},
      {{"log", "--all", "uart", "--lines", "5"}, "cannot combine a port name with --all"},
      {{"log", "--all", "--lines", "5", "--events"},
       "--lines cannot be combined with --all (use --since instead, e.g. --since 10m or --since start)"},
      {{"log", "--all", "--events"}, "--events is only supported for a single port (omit --all)"},
      {{"log", "--all", "--ts", "--strip"}, ""},
      {{"log"}, "which port? (`zarv log PORT`, or `zarv log --all`)"},
      {{"log", "uart"}, ""},
      // On another machine the checks are that machine's.
      {{"--host", "h", "log"}, ""},
      {{"--host", "h", "remote", "add", "lab", "--ssh", "x"},
       "`zarv remote add` configures local SSH targets in your remotes.toml and does not accept --host"},
      {{"remote", "add", "lab", "--ssh", "x"}, ""},
      {{"--host", "h", "remote", "list"}, ""},
      {{"--host", "h", "send", "uart"}, "give one of --line, --raw, --ctrl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto err = zarv::precheck(parsed(c.args));
    // No error is compared as an empty string, which is how the rows with an empty `error` pass.
    EXPECT_EQ(err ? err->display() : std::string(), c.error);
  }
}

TEST(FailureReport, TextOnStandardErrorOrOneJsonLine) {
  zarv_base::Error e(zarv_base::ErrorKind::NotFound, "no such port");
  // Context goes in front of the message, joined by a colon, and both forms of the report carry
  // the joined text.
  e.add_context("connecting to \"gw\"");
  auto text = zarv::report_failure(e, false);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "zarv: connecting to \"gw\": no such port\n");
  // In JSON mode the failure moves to standard output and standard error stays empty, so a caller
  // reading JSON finds the error in the same stream as a result.
  auto json = zarv::report_failure(e, true);
  EXPECT_EQ(json.out, "{\"error\":\"connecting to \\\"gw\\\": no such port\"}\n");
  EXPECT_EQ(json.err, "");
}

TEST(FailureReport, JsonLineEscapesAndStaysOneLine) {
  EXPECT_EQ(zarv::json_error_line("a\\b\"c"), "{\"error\":\"a\\\\b\\\"c\"}\n");
  EXPECT_EQ(zarv::json_error_line("l1\nl2\r\t\x01\x1f"), "{\"error\":\"l1\\nl2\\r\\t\\u0001\\u001f\"}\n");
  // Valid UTF-8 passes through byte for byte, and the slash is left unescaped, which JSON permits.
  EXPECT_EQ(zarv::json_error_line("caf\xC3\xA9 /"), "{\"error\":\"caf\xC3\xA9 /\"}\n");
  // Bytes that are not UTF-8 become U+FFFD so the line is valid JSON.
  EXPECT_EQ(zarv::json_error_line("bad \xff!"), "{\"error\":\"bad \xEF\xBF\xBD!\"}\n");
}

}  // namespace
