// `zarv ls`: the serial devices, ports and their holders.
#include "zarv/command.h"
#include "zarv/ls/ls.h"

namespace zarv::commands {

// Turns the two flags of `zarv ls` into a call of ls::ls, which gets the context's paths and
// blocking pool but no daemon target; the command is marked rerun_on_host.
struct Ls {
  bool all = false;
  bool json = false;
};

namespace {
const Command<Ls> ls{{
    .place = 10,
    .word = "ls",
    .about = "List serial devices, ports, and who holds them",
    .options =
        [](Options& o, Ls& c) {
          o.flag("--all", c.all, "Also show system ports (Bluetooth, debug console)");
          o.flag("--json", c.json);
        },
    .run = [](const Ls& c, Context& ctx) { return ls::ls(ctx.paths, c.all, c.json, ctx.blocking); },
    .rerun_on_host = true,
}};
}  // namespace

}  // namespace zarv::commands
