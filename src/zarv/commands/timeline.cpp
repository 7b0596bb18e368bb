// `zarv timeline [PORTS...]`: several ports' output merged by time, for agents.
#include "zarv/command.h"
#include "proto/since.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace zarv::commands {

// Merges the output of several ports by time through a Request::Timeline, run by agent_cmd::run as
// an agent. The start position is parsed before the request is built, so a bad one fails early
// with InvalidInput.
struct Timeline {
  std::vector<std::string> ports;  // empty: every port
  std::string since = "10m";
  std::optional<std::string> grep;
  uint32_t max_bytes = zarv_proto::DEFAULT_MAX_BYTES;
  bool json = false;
};

namespace {

RunResult run_timeline(const Timeline& c, Context& ctx) {
  auto since = zarv_proto::Since::parse(c.since);
  if (!since) co_return zarv_base::fail(zarv_base::ErrorKind::InvalidInput,  since.error());
  // An empty `ports` is sent as it is, not expanded to names here. An unset `grep` likewise stays
  // unset, which is distinct from an empty expression.
  zarv_proto::Request r = zarv_proto::Request::Timeline{c.ports, *since, c.grep, c.max_bytes};
  co_return co_await agent_cmd::run(std::move(r), ctx.target, true, c.json);
}
const Command<Timeline> timeline{{
    .place = 80,
    .word = "timeline",
    .about = "Several ports merged by time (agent API)",
    .options =
        [](Options& o, Timeline& c) {
          o.args("PORTS", c.ports, "Ports (default: all)");
          o.text("--since", c.since, "SINCE", "How far back");
          o.text("--grep", c.grep, "GREP", "Only lines matching this regular expression");
          o.number("--max-bytes", c.max_bytes, "MAX_BYTES", "Output budget in bytes");
          o.flag("--json", c.json);
        },
    .run = run_timeline,
}};
}  // namespace

}  // namespace zarv::commands
