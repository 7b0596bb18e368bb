// `zarv unstick [PORTS...]`: free serial ports that other processes hold.
#include "zarv/command.h"
#include "zarv/ls/ls.h"

namespace zarv::commands {

struct Unstick {
  std::vector<std::string> ports;  // empty: every port
  bool yes = false;
  bool json = false;
};

namespace {
const Command<Unstick> unstick{{
    .place = 220,
    .word = "unstick",
    .about = "Free serial ports held by other processes (stale screen sessions and the like)",
    .options =
        [](Options& o, Unstick& c) {
          o.args("PORTS", c.ports, "Ports to free (e.g. ttyUSB0); default: all");
          o.flag("-y,--yes", c.yes, "Stop holders without asking");
          o.flag("--json", c.json);
        },
    .run = [](const Unstick& c, Context& ctx) { return ls::unstick(ctx.paths, c.ports, c.yes, c.json, ctx.blocking); },
    .rerun_on_host = true,
}};
}  // namespace

}  // namespace zarv::commands
