// `zarv wait PORT PATTERN`: until a line or prompt matches, for agents.
#include "zarv/command.h"

namespace zarv::cmd {

struct Wait {
  std::string port;
  std::string pattern;
  std::string since = "now";
  std::string timeout = "30s";
  uint32_t max_bytes = 16384;
  bool json = false;
};

namespace {
const Command<Wait> wait{{
    .place = 70,
    .word = "wait",
    .about = "Wait until a line or prompt matches a regex; exit 1 on timeout (agent API)",
    .options =
        [](Options& o, Wait& c) {
          o.arg("PORT", c.port);
          o.arg("PATTERN", c.pattern);
          o.text("--since", c.since, "SINCE");
          o.text("--timeout", c.timeout, "TIMEOUT");
          o.number("--max-bytes", c.max_bytes, "MAX_BYTES");
          o.flag("--json", c.json);
        },
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
