// `zarv agents [connect|disconnect AGENT]`: the AI agents on this machine and giving them Zarv.
#include "zarv/command.h"
#include "zarv/ai_tools/connect.h"
#include "zarv/ai_tools/list.h"

namespace zarv::commands {

namespace agents {
// Lists the AI agents on this machine and connects or disconnects one. The parser fills one of the
// three records through the binding in its Command object, whose constructor registers it during
// static initialization. From there the bare word goes to `list`, and both subcommands go to
// `change`, told apart by one bool. These two helpers turn the results of ai_tools into exit
// statuses.
struct Agents {
  bool json = false;
};
struct Connect {
  std::string agent;
  bool json = false;
};
struct Disconnect {
  std::string agent;
  bool json = false;
};

namespace {

// An error from run_list is passed on as the command's own error; otherwise the exit status is 0.
RunResult list(bool json) {
  if (auto r = zarv::ai_tools::run_list(json); !r) co_return zarv_base::fail(std::move(r.error()));
  co_return uint8_t{0};
}

// The outcome is printed either way; a failed change exits with 1.
RunResult change(const std::string& agent, bool connect, bool json) {
  // There are two levels of failure: an error in the result is passed on, while a true value means
  // the change itself failed and becomes status 1. As a coroutine this body starts when awaited,
  // and `agent` is a reference into the record, so the record must outlive the awaitable.
  auto failed = zarv::ai_tools::run_change(agent, connect, json);
  if (!failed) co_return zarv_base::fail(std::move(failed.error()));
  co_return static_cast<uint8_t>(*failed ? 1 : 0);
}

// `.needs_subcommand` stays false, so `zarv agents` with nothing after it is a complete command
// and lists.
const Command<Agents> agents{{
    .place = 200,
    .word = "agents",
    .about = "The AI agents on this machine and whether they reach Zarv; connect one with `zarv "
             "agents connect claude-code` (MCP server, plus the zarv-console skill where they take "
             "skills)",
    .options = [](Options& o, Agents& c) { o.flag("--json", c.json); },
    .run = [](const Agents& c, Context&) { return list(c.json); },
    .rerun_on_host = true,
}};

const Command<Connect> connect{{
    .place = 10,
    .word = "connect",
    .about = "Give an agent Zarv: claude-code, codex, claude-desktop, cursor, "
             "vscode, windsurf, gemini, opencode, zed",
    .group = "agents",
    .options =
        [](Options& o, Connect& c) {
          o.arg("AGENT", c.agent, "The agent to connect (`zarv agents` lists them)");
          o.flag("--json", c.json);
        },
    .run = [](const Connect& c, Context&) { return change(c.agent, true, c.json); },
}};

const Command<Disconnect> disconnect{{
    .place = 20,
    .word = "disconnect",
    .about = "Take Zarv away from an agent",
    .group = "agents",
    .options =
        [](Options& o, Disconnect& c) {
          o.arg("AGENT", c.agent, "The agent to disconnect");
          o.flag("--json", c.json);
        },
    .run = [](const Disconnect& c, Context&) { return change(c.agent, false, c.json); },
}};

}  // namespace
}  // namespace agents
}  // namespace zarv::commands
