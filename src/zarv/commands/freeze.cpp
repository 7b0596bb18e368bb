// `zarv freeze`: stop every agent write on every port.
#include "zarv/command.h"
#include "zarv/control_cmd/control.h"

namespace zarv::commands {

struct Freeze {};

namespace {
RunResult run_freeze(const Freeze&, Context& ctx) { return control_cmd::freeze(ctx.target, true); }

const Command<Freeze> freeze{{
    .place = 150,
    .word = "freeze",
    .about = "Stop every agent write on every port (the panic button)",
    .run = run_freeze,
}};
}  // namespace

}  // namespace zarv::commands
