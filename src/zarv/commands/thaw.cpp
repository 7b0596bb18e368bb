// `zarv thaw`: undo `zarv freeze`, from a terminal.
#include "zarv/command.h"

namespace zarv::cmd {

struct Thaw {};

namespace {
const Command<Thaw> thaw{{
    .place = 160,
    .word = "thaw",
    .about = "Undo `zarv freeze` (needs a terminal)",
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
