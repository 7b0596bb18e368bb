// `zarv read PORT --since POS`: a port's output forward from a position, for agents.
#include "zarv/command.h"

namespace zarv::cmd {

struct Read {
  std::string port;
  std::string since;
  uint32_t max_bytes = 16384;
  bool ts = false;
  bool json = false;
};

namespace {
const Command<Read> read{{
    .place = 50,
    .word = "read",
    .about = "Read forward from a position: c:CURSOR, 10m, start, 50l (agent API)",
    .options =
        [](Options& o, Read& c) {
          o.arg("PORT", c.port);
          o.text("--since", c.since, "SINCE").required();
          o.number("--max-bytes", c.max_bytes, "MAX_BYTES");
          o.flag("--ts", c.ts);
          o.flag("--json", c.json);
        },
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
