// `zarv exec PORT COMMAND...`: one command line on a console and its output. The pre-pass
// hands everything from the command's first word over unchanged.
#include "zarv/command.h"

#include "base/fmt.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace zarv::commands {

// Sends one command line to a port's console as an Exec request and prints the outcome. The parser
// fills the record, run_exec converts the timeout and joins the words, and agent_cmd::run sends
// the request to the target, with the caller's role deciding whether it goes as an agent or as a
// person.
struct Exec {
  std::string port;
  std::vector<std::string> command;  // at least one word
  // Kept as text so that the default shows in the help as a user would type it, and goes through
  // the same conversion as a typed value.
  std::string timeout = "30s";
  bool exit_code = false;
  uint32_t max_bytes = zarv_proto::DEFAULT_MAX_BYTES;
  bool json = false;
};

namespace {

RunResult run_exec(const Exec& c, Context& ctx) {
  // Converted before the request is built, so an unreadable timeout ends as invalid input without
  // connecting to anything.
  auto timeout = agent_cmd::timeout_ms(c.timeout);
  if (!timeout) co_return zarv_base::fail(zarv_base::ErrorKind::InvalidInput,  timeout.error());
  // The words are joined with single spaces: `show` and `version` become "show version", while one
  // quoted argument keeps its inner spacing.
  zarv_proto::Request r =
      zarv_proto::Request::Exec{c.port, fmt::format("{}", fmt::join(c.command, " ")), *timeout, c.max_bytes, c.exit_code};
  co_return co_await agent_cmd::run(std::move(r), ctx.target, agent_cmd::cli_role() == client::Role::Agent, c.json);
}
const Command<Exec> exec{{
    .place = 90,
    .word = "exec",
    .about = "Run one command line on a console and print its output. From a terminal you write as "
             "yourself; from an agent (no TTY, or $ZARV_AGENT set) it goes through policy and "
             "approvals",
    .after_help = agent_cmd::EXEC_EXIT_STATUSES,
    .options =
        [](Options& o, Exec& c) {
          o.arg("PORT", c.port, "The port whose console runs it");
          // args() alone accepts an empty list; required() is what guarantees that run_exec has at
          // least one word to join.
          o.args("COMMAND", c.command, "The command line (quote it, or pass words after the port)").required();
          o.text("--timeout", c.timeout, "TIMEOUT", "How long to wait for the prompt to come back");
          o.flag("--exit-code", c.exit_code, "Report the exit status (Linux shells)");
          o.number("--max-bytes", c.max_bytes, "MAX_BYTES", "Output budget in bytes");
          o.flag("--json", c.json);
        },
    .run = run_exec,
}};
}  // namespace

}  // namespace zarv::commands
