// `zarv reset PORT`: run the port's reset (or boot loader) line sequence.
#include "zarv/command.h"

#include "base/fmt.h"
#include "config/config.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace zarv::commands {

struct Reset {
  std::string port;
  bool bootloader = false;
  bool json = false;
};

namespace {

// Why a port configured here cannot do what is asked, before anything is sent: it has no such
// sequence. Nothing when it has one, or when the configuration does not say (the daemon decides).
std::optional<std::string> missing_sequence(const zarv_proto::Paths& paths, const Reset& c) {
  auto config = zarv_daemon::config::Config::load(paths.config.string());
  if (!config) return std::nullopt;
  auto port = config->ports.find(c.port);
  if (port == config->ports.end() || (c.bootloader ? port->second.bootloader : port->second.reset)) return std::nullopt;
  const char* word = c.bootloader ? "bootloader" : "reset";
  return fmt::format("{} has no {} sequence: set `{} = …` under [ports.{}] in {}", c.port, word, word, c.port,
                     paths.config.string());
}

RunResult run_reset(const Reset& c, Context& ctx) {
  if (!ctx.target.host)
    if (auto missing = missing_sequence(ctx.paths, c))
      co_return zarv_base::fail(zarv_base::ErrorKind::InvalidInput, std::move(*missing));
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
