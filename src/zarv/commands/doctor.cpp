// `zarv doctor`: check the setup and say what to fix.
#include "zarv/command.h"
#include "zarv/doctor/doctor.h"

namespace zarv::commands {

// Checks the setup by handing both flags, the paths and the blocking pool to doctor::run. With
// --host the whole command line runs on the other machine, so the setup examined is that
// machine's, not this one's.
struct Doctor {
  bool claude_sandbox = false;
  bool json = false;
};

namespace {
const Command<Doctor> doctor{{
    .place = 260,
    .word = "doctor",
    .about = "Check the setup and say what to fix",
    .options =
        [](Options& o, Doctor& c) {
          o.flag("--claude-sandbox", c.claude_sandbox,
                 "Print Claude Code sandbox settings that make agent limits a hard boundary");
          o.flag("--json", c.json, "The findings as JSON");
        },
    .run = [](const Doctor& c, Context& ctx) { return doctor::run(ctx.paths, c.claude_sandbox, c.json, ctx.blocking); },
    .rerun_on_host = true,
}};
}  // namespace

}  // namespace zarv::commands
