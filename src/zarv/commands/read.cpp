// `zarv read PORT --since POS`: a port's output forward from a position, for agents.
#include "zarv/command.h"
#include "proto/since.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace zarv::commands {

// Turns a port and a textual position into a Request::Read and runs it through agent_cmd::run. The
// position is parsed first, so a malformed one ends the command before any request is built.
// Output is bounded by a byte budget.
struct Read {
  std::string port;
  std::string since;
  uint32_t max_bytes = zarv_proto::DEFAULT_MAX_BYTES;
  bool ts = false;
  bool json = false;
};

namespace {

RunResult run_read(const Read& c, Context& ctx) {
  auto since = zarv_proto::Since::parse(c.since);
  // `*since` below holds a position only past this check; the parser's own message becomes the
  // InvalidInput error.
  if (!since) co_return zarv_base::fail(zarv_base::ErrorKind::InvalidInput,  since.error());
  zarv_proto::Request r = zarv_proto::Request::Read{c.port, *since, c.max_bytes, c.ts};
  // The `true` marks the caller as an agent.
  co_return co_await agent_cmd::run(std::move(r), ctx.target, true, c.json);
}
const Command<Read> read{{
    .place = 50,
    .word = "read",
    .about = "Read forward from a position: c:CURSOR, 10m, start, 50l (agent API)",
    .options =
        [](Options& o, Read& c) {
          o.arg("PORT", c.port, "The port to read (see `zarv ls`)");
          o.text("--since", c.since, "SINCE", "Where to start: a cursor (c:12345), a time back (30s, 10m, 2h), start, or 50l for the last 50 lines").required();
          o.number("--max-bytes", c.max_bytes, "MAX_BYTES", "Output budget in bytes; continue from the reply's next cursor");
          o.flag("--ts", c.ts, "Prefix lines with their receive time");
          o.flag("--json", c.json);
        },
    .run = run_read,
}};
}  // namespace

}  // namespace zarv::commands
