// `zarv reset PORT`: run the port's reset (or boot loader) line sequence.
#include "zarv/command.h"

namespace zarv::cmd {

struct Reset {
  std::string port;
  bool bootloader = false;
  bool json = false;
};

namespace {
const Command<Reset> reset{{
    .place = 110,
    .word = "reset",
    .about = "Reset the board with the port's reset (or bootloader) sequence",
    .options =
        [](Options& o, Reset& c) {
          o.arg("PORT", c.port);
          o.flag("--bootloader", c.bootloader);
          o.flag("--json", c.json);
        },
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
