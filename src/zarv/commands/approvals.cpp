// `zarv approvals`: answer the agents' waiting requests at a terminal.
#include "zarv/command.h"

namespace zarv::cmd {

struct Approvals {};

namespace {
const Command<Approvals> approvals{{
    .place = 130,
    .word = "approvals",
    .about = "Answer waiting agent requests (needs a terminal)",
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
