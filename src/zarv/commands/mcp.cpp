// `zarv mcp`: an MCP server on standard input and output for an AI agent.
#include <boost/asio/this_coro.hpp>

#include "base/fmt.h"
#include "base/log.h"
#include "mcp/link.h"
#include "mcp/stdio.h"
#include "mcp/tools.h"
#include "zarv/agent_cmd/agent_cmd.h"
#include "zarv/client/start.h"
#include "zarv/command.h"

namespace zarv::commands {

struct Mcp {
  std::string name = "mcp";
  std::optional<std::vector<std::string>> ports;
  bool readonly = false;
};

namespace {

RunResult run_mcp(const Mcp& m, Context& ctx) {
  // Standard output belongs to the protocol: logs go to standard error.
  zarv_base::init_logging(std::nullopt);
  zarv_mcp::Requester requester;
  if (ctx.target.host) {
    // Another machine's daemon: one ssh connection kept for every call, never reopened.
    auto conn = co_await client::connect_to(ctx.target, m.name, client::Role::Agent);
    if (!conn) co_return zarv_base::fail(std::move(conn.error()));
    requester = agent_cmd::persistent_ssh_requester(std::move(*conn));
  } else {
    requester = zarv_mcp::local(ctx.paths.agent_socket.string(), m.name);
  }
  zarv_mcp::ZarvOptions options;
  options.port_scope = m.ports;
  options.read_only = m.readonly;
  // As many daemon exchanges as calls run: a call never waits for one.
  options.max_in_flight = zarv_mcp::MAX_RUNNING;
  auto handler = std::make_shared<const zarv_mcp::Zarv>(std::move(requester), std::move(options));
  auto served = co_await zarv_mcp::serve(handler);
  if (!served) co_return zarv_base::fail(std::move(served.error()));
  // Each such call was answered with the daemon's absence, but did not get through.
  if (size_t n = handler->unreplied())
    co_return zarv_base::fail(zarv_base::ErrorKind::Other,
                              fmt::format("{} tool call{} got no reply from the daemon", n, n == 1 ? "" : "s"));
  co_return uint8_t{0};
}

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
    .run = run_mcp,
}};
}  // namespace

}  // namespace zarv::commands
