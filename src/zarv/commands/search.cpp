// `zarv search PORT PATTERN`: recorded lines matching a regular expression, for agents.
#include "zarv/command.h"

namespace zarv::cmd {

struct Search {
  std::string port;
  std::string pattern;
  std::string since = "1h";
  uint32_t limit = 20;
  uint32_t context = 0;
  bool json = false;
};

namespace {
const Command<Search> search{{
    .place = 60,
    .word = "search",
    .about = "Search recorded output with a regex (agent API)",
    .options =
        [](Options& o, Search& c) {
          o.arg("PORT", c.port);
          o.arg("PATTERN", c.pattern);
          o.text("--since", c.since, "SINCE");
          o.number("--limit", c.limit, "LIMIT");
          o.number("-C,--context", c.context, "CONTEXT", "Lines of context around each match");
          o.flag("--json", c.json);
        },
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
