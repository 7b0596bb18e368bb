// `zarv search PORT PATTERN`: recorded lines matching a regular expression, for agents.
#include "zarv/command.h"
#include "proto/since.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace zarv::commands {

// Builds a Request::Search from a port, a regular expression and limits, and runs it through
// agent_cmd::run as an agent. The start position is parsed first, and a bad one fails with
// InvalidInput before a request exists. The pattern is not compiled here but sent as text.
struct Search {
  std::string port;
  std::string pattern;
  std::string since = "1h";
  uint32_t limit = 20;
  uint32_t context = 0;
  bool json = false;
};

namespace {

RunResult run_search(const Search& c, Context& ctx) {
  auto since = zarv_proto::Since::parse(c.since);
  if (!since) co_return zarv_base::fail(zarv_base::ErrorKind::InvalidInput,  since.error());
  // With defaults, `zarv search ttyUSB0 panic` asks for matches of `panic` from the last hour, at
  // most 20, with 0 lines of context.
  zarv_proto::Request r = zarv_proto::Request::Search{c.port, c.pattern, *since, c.limit, c.context};
  co_return co_await agent_cmd::run(std::move(r), ctx.target, true, c.json);
}
const Command<Search> search{{
    .place = 60,
    .word = "search",
    .about = "Search recorded output with a regex (agent API)",
    .options =
        [](Options& o, Search& c) {
          o.arg("PORT", c.port, "The port whose recording to search");
          o.arg("PATTERN", c.pattern, "A regular expression, matched against each line");
          o.text("--since", c.since, "SINCE", "How far back (start for everything recorded)");
          o.number("--limit", c.limit, "LIMIT", "Most matches to show, the newest kept");
          o.number("-C,--context", c.context, "CONTEXT", "Lines of context around each match");
          o.flag("--json", c.json);
        },
    .run = run_search,
}};
}  // namespace

}  // namespace zarv::commands
