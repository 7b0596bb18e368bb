// `zarv approvals`: answer the agents' waiting requests at a terminal.
#include "zarv/command.h"
#include "zarv/control_cmd/approvals.h"

namespace zarv::commands {

struct Approvals {};

namespace {
RunResult run_approvals(const Approvals&, Context& ctx) { return control_cmd::approvals(ctx.target); }

const Command<Approvals> approvals{{
    .place = 130,
    .word = "approvals",
    .about = "Answer waiting agent requests (needs a terminal)",
    .run = run_approvals,
}};
}  // namespace

}  // namespace zarv::commands
