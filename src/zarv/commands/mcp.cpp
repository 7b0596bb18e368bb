// `zarv mcp`: an MCP server on standard input and output for an AI agent.
#include "zarv/command.h"

namespace zarv::cmd {

struct Mcp {
  std::string name = "mcp";
  std::optional<std::vector<std::string>> ports;
  bool readonly = false;
};

namespace {
const Command<Mcp> mcp{{
    .place = 210,
    .word = "mcp",
    .about = "MCP server on stdio for AI agents: claude mcp add zarv -- zarv mcp --as claude",
    .options =
        [](Options& o, Mcp& c) {
          o.text("--as", c.name, "NAME", "Name this agent shows up as").key("name");
          o.list("--ports", c.ports, "PORTS", "Limit this server to these ports (comma-separated)");
          o.flag("--readonly", c.readonly, "Reading only: no exec/send/reset tools");
        },
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
