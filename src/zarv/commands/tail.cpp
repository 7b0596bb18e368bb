// `zarv tail PORT`: the last lines of a port, for agents.
#include "zarv/command.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace zarv::commands {

// Asks for the end of a port's output with a Request::Tail, run through agent_cmd::run as an
// agent. Two limits apply together, a number of lines and a byte budget, so fewer lines than asked
// for may come back.
struct Tail {
  std::string port;
  uint32_t lines = zarv_proto::DEFAULT_TAIL_LINES;
  bool ts = false;
  uint32_t max_bytes = zarv_proto::DEFAULT_MAX_BYTES;
  bool json = false;
};

namespace {

RunResult run_tail(const Tail& t, Context& ctx) {
  // The values are positional, and the request takes the byte budget before `ts`, the reverse of
  // the struct above.
  zarv_proto::Request r = zarv_proto::Request::Tail{t.port, t.lines, t.max_bytes, t.ts};
  co_return co_await agent_cmd::run(std::move(r), ctx.target, true, t.json);
}
const Command<Tail> tail{{
    .place = 40,
    .word = "tail",
    .about = "The last lines of a port, ANSI-free (agent API)",
    .options =
        [](Options& o, Tail& c) {
          o.arg("PORT", c.port, "The port to read (see `zarv ls`)");
          o.number("-n,--lines", c.lines, "LINES", "How many lines");
          o.flag("--ts", c.ts, "Prefix lines with their receive time");
          o.number("--max-bytes", c.max_bytes, "MAX_BYTES", "Output budget in bytes; older lines beyond it are omitted");
          o.flag("--json", c.json);
        },
    .run = run_tail,
}};
}  // namespace

}  // namespace zarv::commands
