// `zarv audit PORT`: who wrote what to a port; reads the journal directly.
#include "base/log.h"
#include "store/port_log.h"
#include "zarv/command.h"
#include "zarv/control_cmd/audit.h"

namespace zarv::commands {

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
          o.arg("PORT", c.port, "The port whose journal to show");
          o.text("--since", c.since, "SINCE", "Only what happened since then (e.g. 1h)");
        },
    .run = [](const Audit& a, Context& ctx) -> RunResult {
      // Standard output is the audit's: what is said about the journal's files goes to standard error.
      zarv_base::init_logging(std::nullopt);
      co_return control_cmd::audit(ctx.paths, a.port, a.since, zarv_store::now_ns());
    },
    .rerun_on_host = true,
}};
}  // namespace

}  // namespace zarv::commands
