// `zarv send PORT`: type a line, escaped raw bytes or one control key into a console.
#include "zarv/command.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace zarv::commands {

// Types one piece of input into a port's console: a line, escaped bytes or a control key. The
// check accepts the options only when exactly one of the three is set; run_send then turns that
// one into a SendInput and sends it as a request.
struct Send {
  std::string port;
  std::optional<std::string> line;
  std::optional<std::string> raw;
  std::optional<char32_t> ctrl;  // exactly one Unicode scalar
  bool json = false;
};

namespace {

RunResult run_send(const Send& c, Context& ctx) {
  using zarv_proto::control::SendInput;
  SendInput input;
  // After the check just one branch can apply, so their order does not matter. The final else
  // keeps a default SendInput from being sent should this run unchecked.
  if (c.line) input = SendInput::Line{*c.line};
  else if (c.raw) input = SendInput::Raw{*c.raw};
  else if (c.ctrl) input = SendInput::Ctrl{*c.ctrl};
  else co_return zarv_base::fail(zarv_base::ErrorKind::InvalidInput,  "give one of --line, --raw, --ctrl");
  zarv_proto::Request r = zarv_proto::Request::Send{c.port, std::move(input)};
  // Unlike the read commands, which always run as an agent, this one asks cli_role() who is
  // calling.
  co_return co_await agent_cmd::run(std::move(r), ctx.target, agent_cmd::cli_role() == client::Role::Agent, c.json);
}
const Command<Send> send{{
    .place = 100,
    .word = "send",
    .about = "Type into a console: --line TEXT, --raw ESCAPED, or --ctrl KEY",
    .after_help = agent_cmd::WRITE_EXIT_STATUSES,
    .options =
        [](Options& o, Send& c) {
          o.arg("PORT", c.port, "The port whose console to type into");
          Field line = o.text("--line", c.line, "LINE", "A line to type, followed by Enter");
          Field raw = o.text("--raw", c.raw, "RAW", "Text with escapes (\\r, \\n, \\t, \\e, \\xNN), no Enter added");
          Field ctrl = o.character("--ctrl", c.ctrl, "CTRL", "A control key: c for Ctrl-C, d for Ctrl-D");
          o.one_of({line, raw, ctrl});
          o.flag("--json", c.json);
        },
    .check = [](const Send& s, const Cli&) -> std::optional<zarv_base::Error> {
      // Counts presence, not content: `--line ""` counts as 1 and passes, `--line ls --ctrl c`
      // gives 2 and is refused, as is none at all.
      if (int(s.line.has_value()) + int(s.raw.has_value()) + int(s.ctrl.has_value()) == 1)
        return std::nullopt;
      return zarv_base::Error(zarv_base::ErrorKind::InvalidInput, "give one of --line, --raw, --ctrl");
    },
    .run = run_send,
}};
}  // namespace

}  // namespace zarv::commands
