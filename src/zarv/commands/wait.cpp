// `zarv wait PORT PATTERN`: until a line or prompt matches, for agents.
#include "zarv/command.h"
#include "proto/since.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace zarv::commands {

// Waits for a pattern on a port by sending one Request::Wait through agent_cmd::run as an agent;
// there is no polling loop here. Both the start position and the timeout arrive as text and must
// parse before the request is built.
struct Wait {
  std::string port;
  std::string pattern;
  // With `now`, output that came before the wait is not looked at; passing the cursor of an
  // earlier read closes that gap.
  std::string since = "now";
  std::string timeout = "30s";
  uint32_t max_bytes = zarv_proto::DEFAULT_MAX_BYTES;
  bool json = false;
};

namespace {

RunResult run_wait(const Wait& c, Context& ctx) {
  auto since = zarv_proto::Since::parse(c.since);
  if (!since) co_return zarv_base::fail(zarv_base::ErrorKind::InvalidInput,  since.error());
  auto timeout = agent_cmd::timeout_ms(c.timeout);
  // Checked after `since`, so when both are malformed the error is about `since`.
  if (!timeout) co_return zarv_base::fail(zarv_base::ErrorKind::InvalidInput,  timeout.error());
  zarv_proto::Request r = zarv_proto::Request::Wait{c.port, c.pattern, *since, *timeout, c.max_bytes};
  co_return co_await agent_cmd::run(std::move(r), ctx.target, true, c.json);
}
const Command<Wait> wait{{
    .place = 70,
    .word = "wait",
    .about = "Wait until a line or prompt matches a regex; exit 1 on timeout (agent API)",
    .options =
        [](Options& o, Wait& c) {
          o.arg("PORT", c.port, "The port to watch");
          o.arg("PATTERN", c.pattern, "A regular expression, matched against each new line and the prompt");
          o.text("--since", c.since, "SINCE", "Where to start looking (a cursor, so as not to miss output since a read)");
          o.text("--timeout", c.timeout, "TIMEOUT", "How long to wait");
          o.number("--max-bytes", c.max_bytes, "MAX_BYTES", "Output budget in bytes");
          o.flag("--json", c.json);
        },
    .run = run_wait,
}};
}  // namespace

}  // namespace zarv::commands
