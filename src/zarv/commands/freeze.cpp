// `zarv freeze`: stop every agent write on every port.
#include "zarv/command.h"

namespace zarv::cmd {

struct Freeze {};

namespace {
const Command<Freeze> freeze{{
    .place = 150,
    .word = "freeze",
    .about = "Stop every agent write on every port (the panic button)",
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
