// `zarv bridge`: the far end of an SSH connection; hidden from the listing.
#include "zarv/bridge/bridge.h"
#include "zarv/command.h"

namespace zarv::commands {

struct Bridge {
  std::string role = "human";  // checked by the bridge, not the parser
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> ports;
};

namespace {
RunResult run_bridge(const Bridge& c, Context& ctx) {
  bridge::Args args{c.role, c.name, c.ports};
  return bridge::run(ctx.paths, std::move(args), bridge::Environment::from(zarv_base::process_env_getter()),
                     bridge::Settings{});
}

const Command<Bridge> bridge{{
    .place = 270,
    .word = "bridge",
    .about = "The far end of an SSH connection (run by `ssh HOST zarv bridge`, or a granted key)",
    .options =
        [](Options& o, Bridge& c) {
          o.text("--role", c.role, "ROLE", "What the far end reaches: agent, viewer or human");
          o.text("--as", c.name, "NAME", "The name the far end shows up as").key("name");
          o.list("--ports", c.ports, "PORTS", "Only these ports (comma-separated)");
        },
    .run = run_bridge,
    .hidden = true,
}};
}  // namespace

}  // namespace zarv::commands
