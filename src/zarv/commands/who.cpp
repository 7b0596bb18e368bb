// `zarv who PORT`: the terminals and agents on a port, and its mode.
#include "zarv/command.h"
#include "zarv/control_cmd/control.h"

namespace zarv::commands {

struct Who {
  std::string port;
};

namespace {
RunResult run_who(const Who& c, Context& ctx) { return control_cmd::who(ctx.target, c.port); }

const Command<Who> who{{
    .place = 170,
    .word = "who",
    .about = "Terminals, agents, and mode of a port",
    .options = [](Options& o, Who& c) { o.arg("PORT", c.port, "The port to ask about"); },
    .run = run_who,
}};
}  // namespace

}  // namespace zarv::commands
