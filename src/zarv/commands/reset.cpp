// `zarv reset PORT`: run the port's reset (or boot loader) line sequence.
#include "zarv/command.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace zarv::commands {

struct Reset {
  std::string port;
  bool bootloader = false;
  bool json = false;
};

namespace {

RunResult run_reset(const Reset& c, Context& ctx) {
  zarv_proto::Request r = zarv_proto::Request::Reset{c.port, c.bootloader};
  co_return co_await agent_cmd::run(std::move(r), ctx.target, agent_cmd::cli_role() == client::Role::Agent, c.json);
}
const Command<Reset> reset{{
    .place = 110,
    .word = "reset",
    .about = "Reset the board with the port's reset (or bootloader) sequence",
    .after_help = agent_cmd::WRITE_EXIT_STATUSES,
    .options =
        [](Options& o, Reset& c) {
          o.arg("PORT", c.port, "The port of the board to reset");
          o.flag("--bootloader", c.bootloader, "Run the bootloader sequence instead of a plain reset");
          o.flag("--json", c.json);
        },
    .run = run_reset,
}};
}  // namespace

}  // namespace zarv::commands
