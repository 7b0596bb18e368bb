// `zarv mode PORT MODE [AGENT]`: who may write to a port.
#include "zarv/command.h"
#include "zarv/control_cmd/control.h"

namespace zarv::commands {

// Hands a port, a mode word and an optional agent with a time limit to control_cmd::mode, which
// acts on the context's target. The mode stays plain text here: no check of the word, or of AGENT
// going with it, happens before that call.
struct Mode {
  std::string port;
  std::string mode;
  std::optional<std::string> agent;
  uint32_t minutes = 10;
};

namespace {
// The agent and minutes go along whatever the mode: `zarv mode ttyUSB0 shared` passes no agent and
// 10 minutes.
RunResult run_mode(const Mode& c, Context& ctx) {
  return control_cmd::mode(ctx.target, c.port, c.mode, c.agent, c.minutes);
}

const Command<Mode> mode{{
    .place = 140,
    .word = "mode",
    .about = "Who may write: shared (default; also takes the console back), "
             "observe (agents read only), or delegate AGENT for --for minutes",
    .options =
        [](Options& o, Mode& c) {
          o.arg("PORT", c.port, "The port to set");
          o.arg("MODE", c.mode, "shared, observe, or delegate");
          o.arg("AGENT", c.agent, "With delegate: the agent that may write (see `zarv who PORT`)");
          o.number("--for", c.minutes, "MINUTES", "For how long, in minutes").key("minutes");
        },
    .run = run_mode,
}};
}  // namespace

}  // namespace zarv::commands
