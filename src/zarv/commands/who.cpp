// `zarv who PORT`: the terminals and agents on a port, and its mode.
#include "zarv/command.h"

namespace zarv::cmd {

struct Who {
  std::string port;
};

namespace {
const Command<Who> who{{
    .place = 170,
    .word = "who",
    .about = "Terminals, agents, and mode of a port",
    .options = [](Options& o, Who& c) { o.arg("PORT", c.port); },
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
