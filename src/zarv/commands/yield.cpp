// `zarv yield PORT -- CMD...`: lend a port to another program while it runs. The pre-pass
// takes the program only after `--`.
#include "zarv/command.h"
#include "zarv/control_cmd/yield.h"

namespace zarv::commands {

struct Yield {
  std::string port;
  std::vector<std::string> cmd;  // at least one word
};

namespace {
RunResult run_yield(const Yield& c, Context& ctx) { return control_cmd::yield_port(ctx.paths, c.port, c.cmd); }

const Command<Yield> yield{{
    .place = 190,
    .word = "yield",
    .about = "Lend a port to another program (a flasher) while it runs: zarv yield PORT -- CMD ARGS",
    .options =
        [](Options& o, Yield& c) {
          o.arg("PORT", c.port, "The port to lend");
          o.args("CMD", c.cmd, "The program and its arguments, after `--`; it gets the device while it runs").required();
        },
    .run = run_yield,
    .rerun_on_host = true,
}};
}  // namespace

}  // namespace zarv::commands
