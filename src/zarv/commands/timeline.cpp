// `zarv timeline [PORTS...]`: several ports' output merged by time, for agents.
#include "zarv/command.h"

namespace zarv::cmd {

struct Timeline {
  std::vector<std::string> ports;  // empty: every port
  std::string since = "10m";
  std::optional<std::string> grep;
  uint32_t max_bytes = 16384;
  bool json = false;
};

namespace {
const Command<Timeline> timeline{{
    .place = 80,
    .word = "timeline",
    .about = "Several ports merged by time (agent API)",
    .options =
        [](Options& o, Timeline& c) {
          o.args("PORTS", c.ports, "Ports (default: all)");
          o.text("--since", c.since, "SINCE");
          o.text("--grep", c.grep, "GREP");
          o.number("--max-bytes", c.max_bytes, "MAX_BYTES");
          o.flag("--json", c.json);
        },
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
