// `zarv skill PORT`: what is known about a port's device, and proposing notes for it.
#include "zarv/command.h"

namespace zarv::cmd {

struct Skill {
  std::string port;
  std::optional<std::string> propose;
  bool json = false;
};

namespace {
const Command<Skill> skill{{
    .place = 120,
    .word = "skill",
    .about = "What Zarv knows about a port's device (its skill); --propose suggests notes for it",
    .options =
        [](Options& o, Skill& c) {
          o.arg("PORT", c.port);
          o.text("--propose", c.propose, "FILE",
                 "Suggest the skill's notes from a Markdown file (`-`: stdin); a person reviews them");
          o.flag("--json", c.json);
        },
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
