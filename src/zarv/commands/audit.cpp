// `zarv audit PORT`: who wrote what to a port; reads the journal directly.
#include "zarv/command.h"

namespace zarv::cmd {

struct Audit {
  std::string port;
  std::optional<std::string> since;
};

namespace {
const Command<Audit> audit{{
    .place = 180,
    .word = "audit",
    .about = "Who wrote what to a port: agent transactions, human lines (never secrets), mode changes",
    .options =
        [](Options& o, Audit& c) {
          o.arg("PORT", c.port);
          o.text("--since", c.since, "SINCE");
        },
    .run = not_available_yet,
    .rerun_on_host = true,
}};
}  // namespace

}  // namespace zarv::cmd
