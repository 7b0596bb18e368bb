// `zarv thaw`: undo `zarv freeze`, from a terminal.
#include "zarv/command.h"
#include "zarv/control_cmd/control.h"

namespace zarv::commands {

struct Thaw {};

namespace {
RunResult run_thaw(const Thaw&, Context& ctx) { return control_cmd::freeze(ctx.target, false); }

const Command<Thaw> thaw{{
    .place = 160,
    .word = "thaw",
    .about = "Undo `zarv freeze` (needs a terminal)",
    .run = run_thaw,
}};
}  // namespace

}  // namespace zarv::commands
